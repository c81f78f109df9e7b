/// @file
/// Korvat: host driver for the Pellix network data-acquisition board.
///
/// One CKorvat object drives one board over UDP/IPv4. Register callbacks, call
/// UdpServerInit, send commands; every callback runs on the object's receive
/// thread. Commands and acknowledgements go to whichever address the board
/// last sent from. Failures are silent apart from UdpServerInit's result and
/// GetUdpLastError.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "korvat/korvat_export.h"
#include "korvat/korvat_version.h"

namespace korvat::detail {
struct Impl;
}  // namespace korvat::detail

/// Callbacks: plain functions; the first argument is the user value given at
/// registration. All run on the receive thread, one at a time, in the order
/// their datagrams arrived; they may issue commands. On Linux the datagrams
/// queued behind the one being handled may already have been taken from the
/// socket (up to 32 at once); each is still handled only after the callback
/// before it has returned.
typedef void (*BrdConnectedProc)(void* user, unsigned short value);
typedef void (*BrdGetDIDataProc)(void* user, unsigned short diWord);
typedef void (*BrdIPSettedProc)(void* user);
typedef void (*BrdAIGetDataProc)(void* user, unsigned short channel, float* volts,
                                 unsigned short count);

/// Same layout as the platform's IPv4 socket address; port and address in
/// network byte order.
struct KorvatSockAddr {
    std::uint16_t family;
    std::uint16_t port;
    std::uint32_t addr;
    std::uint8_t zero[8];
};

/// What kind of failure made the last UdpServerInit return 0, for programs
/// that act on it; the reason text beside it is for people.
enum class KorvatErrorKind : int {
    None = 0,        ///< the last init succeeded
    SocketsStartup,  ///< the sockets library would not start
    BoardAddress,    ///< the board address is not dotted-decimal IPv4 text
    PortInUse,       ///< the local port is bound already
    Socket,          ///< any other failure to open or bind the socket
    Thread,          ///< the receive thread could not be created
    InCallback,      ///< called from one of the object's own callbacks
};

/// Why the last UdpServerInit returned 0.
struct KorvatLastError {
    int nSysError;          ///< the system's error code, 0 if none
    char szReason[96];      ///< short text, "" if the last init succeeded
    KorvatErrorKind eKind;  ///< the kind of failure, None if the last init succeeded
};

/// One object drives one board: it binds a local UDP port, sends command
/// frames, and runs a receive thread that checks, acknowledges and converts
/// every data frame and hands the volts to the registered callback.
class KORVAT_EXPORT CKorvat {
  public:
    CKorvat();
    /// Stops the endpoint if this object opened it; a copy leaves it open.
    ~CKorvat();
    /// Copies every member; a running endpoint is then shared, not duplicated.
    CKorvat& operator=(const CKorvat& other);
    CKorvat(const CKorvat&) = delete;

    /// Opens the UDP endpoint on localPort towards the board and starts the
    /// receive thread. 1 on success, 0 on failure (see GetUdpLastError). On an
    /// object already running, it closes that endpoint first. From inside one
    /// of the object's callbacks it is refused: it returns 0 and changes
    /// nothing (kind InCallback), since the callback's own thread could not be
    /// waited for and would outlive a later UdpServerDeInit.
    int UdpServerInit(int localPort, int remotePort, char* remoteIp);
    /// Closes the endpoint; no callback runs once it has returned.
    void UdpServerDeInit();
    /// Why the last UdpServerInit returned 0.
    KorvatLastError GetUdpLastError() const;

    void SetCallBackBrdConnected(BrdConnectedProc fn, void* user);  ///< connect replies
    void SetCallBackBrdGetDIData(BrdGetDIDataProc fn, void* user);  ///< digital input replies
    void SetCallBackBrdIPSetted(BrdIPSettedProc fn, void* user);    ///< address-set replies
    void SetCallBackBrdAIGetData(BrdAIGetDataProc fn, void* user);  ///< 500 volts of one channel

    unsigned int GetUdpPkgCnt();        ///< packet count of the last channel-1 frame
    unsigned int GetUdpPkgTimerMark();  ///< timer mark of the last channel-1 frame

    void SetPellixBrdConnect();                            ///< ask the board to connect
    void SetPellixBrdLocalIPAddress(char* ip, int port);   ///< move the board (and follow it)
    void SetPellixBrdServerIPAddress(char* ip, int port);  ///< set where the board reports
    void SetPellixBrdDOOutput(unsigned short unused, unsigned char value);  ///< digital output
    void SetSampleRate(unsigned short code);                                ///< rate code 0-3
    void SetAnalogInputRange(unsigned short code);                          ///< range code 0-2
    void StartSample();  ///< stream; zeroes frame counters
    void StopSample();   ///< stop; later data frames dropped

    /// CRC of len bytes as the frames carry it (CRC-16/MODBUS, bytes swapped).
    unsigned short CalcCrcFast(unsigned char* data, unsigned short len);
    /// New zero-terminated multibyte copy of text (free with delete[]), or null.
    char* ConvertLPWSTRToLPSTR(wchar_t* text);

    /// State, readable by the application. Members the receive thread and the
    /// application share are atomic.
    std::intptr_t m_Socket;
    KorvatSockAddr m_LocalAddr;
    KorvatSockAddr m_RemoteAddr;
    alignas(8) unsigned char m_WsaData[512];
    int m_nWsaResult;
    int m_nAddrLen;
    unsigned char m_SendBuf[256];
    void* m_hRcvThread;
    std::atomic<unsigned char> m_bBrdConnected;
    std::atomic<unsigned char> m_bBrdIPSetted;
    std::atomic<unsigned short> m_wBrdDIData;
    unsigned char m_RcvBuf[3000];
    std::atomic<unsigned char> m_bSampling;
    unsigned char m_IPData[12];
    float m_fAIVolt[32][501];
    std::atomic<int> m_nCodeFormat;  ///< 0 or 1; set directly by the application
    std::atomic<unsigned int> m_nUdpPkgTimerMark;
    std::atomic<unsigned int> m_nUdpPkgCnt;
    std::atomic<unsigned int> m_nChPkgCnt[32];
    std::atomic<unsigned char> m_AIRange;
    short m_AICode1[8][501];
    std::atomic<unsigned short> m_AIGain1[8];  ///< divisors; set directly by the application
    short m_AICode2[8][501];
    std::atomic<unsigned short> m_AIGain2[8];
    short m_AICode3[8][501];
    std::atomic<unsigned short> m_AIGain3[8];
    short m_AICode4[8][501];
    std::atomic<unsigned short> m_AIGain4[8];
    void* m_pBrdConnectedUser;
    void* m_pBrdGetDIDataUser;
    void* m_pBrdIPSettedUser;
    void* m_pBrdAIGetDataUser;
    BrdConnectedProc m_pfnBrdConnected;
    BrdGetDIDataProc m_pfnBrdGetDIData;
    BrdIPSettedProc m_pfnBrdIPSetted;
    BrdAIGetDataProc m_pfnBrdAIGetData;

  private:
    friend struct korvat::detail::Impl;

    /// The named private operations; each forwards to the library's internals.
    void UdpSendTo(char* data, int len);
    static unsigned int UdpRcvThread1(void* param);
    void UdpAck(unsigned short channel);
    void DomrekConvertCodeToVol(unsigned char index);
    void DomrekConvertCodeToVol2(unsigned char index);
    void DomrekConvertCodeToVol3(unsigned char index);
    void DomrekConvertCodeToVol4(unsigned char index);
    int LoadIPDataFile(char* path);
    int SaveIPDataFile(char* path);

    static const std::array<unsigned char, 256> auchCRCHi;
    static const std::array<unsigned char, 256> auchCRCLo;

    /// The library's own state of the object (its locks, the endpoint it
    /// shares with copies, the last error), built in place here by the
    /// constructor: no allocation, and a layout that is the library's alone.
    static constexpr std::size_t kInternalBytes = 384;
    static constexpr std::size_t kInternalAlign = 16;
    alignas(kInternalAlign) unsigned char m_Internal[kInternalBytes];
};

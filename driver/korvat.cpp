// Construction, copy and every member of CKorvat, each forwarding to Impl.
#include "korvat/korvat.h"

#include <cstring>
#include <type_traits>

#include "driver/impl.h"
#include "module/text.h"
#include "protocol/board.h"
#include "protocol/crc.h"
#include "protocol/frame.h"

using korvat::detail::Impl;

// The public header spells the board's sizes out; they must be the board's.
namespace {
namespace board = korvat::board;
// Dim 0 gives the outer length and Dim 1 the row length: for short[4][9] that is 4 and 9. A
// pointer has extent 0, so a member changed from an array to a pointer fails the checks below.
template <typename T, unsigned Dim = 0>
constexpr std::size_t kExtent = std::extent_v<T, Dim>;
static_assert(sizeof(CKorvat::m_SendBuf) == board::kSendBufSize);
static_assert(sizeof(CKorvat::m_RcvBuf) == board::kRcvBufSize);
static_assert(sizeof(CKorvat::m_IPData) == board::kIPDataSize);
static_assert(kExtent<decltype(CKorvat::m_fAIVolt)> == board::kChannels);
static_assert(kExtent<decltype(CKorvat::m_fAIVolt), 1> == board::kRowSize);
// Deliver counts at index channel - 1 for channels up to kChannels, so a shorter array would be
// written past its end.
static_assert(kExtent<decltype(CKorvat::m_nChPkgCnt)> == board::kChannels);
static_assert(board::kGroups == 4, "one code row block, divisor table and conversion per group");
static_assert(board::kRowSize > board::kSamplesPerBlock);
// True when a group's code block has kGroupSize rows of kRowSize values and its gain table has one
// entry per row. HandleDataFrame takes (channel - 1) % kGroupSize as the row, so kGroupSize - 1 is
// the last index it reaches.
template <typename Codes, typename Gains>
constexpr bool GroupFits() {
    return kExtent<Codes> == board::kGroupSize && kExtent<Codes, 1> == board::kRowSize &&
           kExtent<Gains> == board::kGroupSize;
}
static_assert(GroupFits<decltype(CKorvat::m_AICode1), decltype(CKorvat::m_AIGain1)>());
static_assert(GroupFits<decltype(CKorvat::m_AICode2), decltype(CKorvat::m_AIGain2)>());
static_assert(GroupFits<decltype(CKorvat::m_AICode3), decltype(CKorvat::m_AIGain3)>());
static_assert(GroupFits<decltype(CKorvat::m_AICode4), decltype(CKorvat::m_AIGain4)>());
}  // namespace

namespace korvat::detail {
// Creates the State by placement new inside m_Internal, so S(k) is usable only between this call
// and Destroy.
void Impl::Construct(CKorvat& k) {
    // The block holds the state with every supported standard library (MSVC's
    // mutexes are the largest), with room to spare.
    static_assert(sizeof(State) <= CKorvat::kInternalBytes, "internal block too small");
    static_assert(alignof(State) <= CKorvat::kInternalAlign, "internal block under-aligned");
    ::new (static_cast<void*>(k.m_Internal)) State();
}

// Ends what Construct began. The object that opened the endpoint stops it; a copy merely drops its
// reference when its State ends.
void Impl::Destroy(CKorvat& k) {
    std::shared_ptr<Endpoint> ep;
    {
        // The pointer is copied and the lock released before DeInit, which takes the same
        // non-recursive lock itself.
        std::lock_guard<std::mutex> lock(S(k).sendLock);
        ep = S(k).endpoint;
    }
    // The receive thread writes into the owner's members, so it must be stopped before they go. If
    // b was assigned from a running a, destroying b leaves the socket open, while destroying a
    // closes it.
    if (ep && ep->owner == &k) DeInit(k);
    // An object made by placement new is not destroyed automatically, hence the direct call. It
    // comes last because DeInit still uses S(k).
    S(k).~State();
}
}  // namespace korvat::detail

// The tables come from the generator in protocol/crc.h.
const std::array<unsigned char, 256> CKorvat::auchCRCHi = korvat::crc::kTableHi;
const std::array<unsigned char, 256> CKorvat::auchCRCLo = korvat::crc::kTableLo;

CKorvat::CKorvat()
    : m_Socket(korvat::net::kInvalidSocket),
      m_LocalAddr{},
      m_RemoteAddr{},
      m_WsaData{},
      m_nWsaResult(0),
      m_nAddrLen(0),
      m_SendBuf{},
      m_hRcvThread(nullptr),
      m_bBrdConnected(0),
      m_bBrdIPSetted(0),
      m_wBrdDIData(0),
      m_RcvBuf{},
      m_bSampling(0),
      m_IPData{},
      m_fAIVolt{},
      m_nCodeFormat(0),
      m_nUdpPkgTimerMark(0),
      m_nUdpPkgCnt(0),
      m_AIRange(korvat::board::kDefaultRangeCode),
      m_AICode1{},
      m_AICode2{},
      m_AICode3{},
      m_AICode4{},
      m_pBrdConnectedUser(nullptr),
      m_pBrdGetDIDataUser(nullptr),
      m_pBrdIPSettedUser(nullptr),
      m_pBrdAIGetDataUser(nullptr),
      m_pfnBrdConnected(nullptr),
      m_pfnBrdGetDIData(nullptr),
      m_pfnBrdIPSetted(nullptr),
      m_pfnBrdAIGetData(nullptr),
      m_Internal{} {
    // Runs in the body, after m_Internal{} has zeroed the block; zeroing it later would wipe the
    // new State.
    Impl::Construct(*this);
    for (auto& c : m_nChPkgCnt) c.store(0, std::memory_order_relaxed);
    // The four arrays decay to pointers in this list and lose their length, so the inner loop
    // spells out 8.
    for (auto* gains : {m_AIGain1, m_AIGain2, m_AIGain3, m_AIGain4})
        for (std::size_t i = 0; i < 8; ++i) gains[i].store(1, std::memory_order_relaxed);
}

CKorvat::~CKorvat() {
    Impl::Destroy(*this);
}

CKorvat& CKorvat::operator=(const CKorvat& other) {
    // Self-assignment has to be turned away here: Assign would stop the object's own endpoint and
    // then lock the same mutexes twice.
    if (this != &other) Impl::Assign(*this, other);
    return *this;
}

int CKorvat::UdpServerInit(int localPort, int remotePort, char* remoteIp) {
    return Impl::Init(*this, localPort, remotePort, remoteIp);
}

void CKorvat::UdpServerDeInit() {
    Impl::DeInit(*this);
}

KorvatLastError CKorvat::GetUdpLastError() const {
    return Impl::LastError(*this);
}

void CKorvat::SetCallBackBrdConnected(BrdConnectedProc fn, void* user) {
    Impl::Register(*this, korvat::detail::kConnectedPair, {fn, user});
}
void CKorvat::SetCallBackBrdGetDIData(BrdGetDIDataProc fn, void* user) {
    Impl::Register(*this, korvat::detail::kDIDataPair, {fn, user});
}
void CKorvat::SetCallBackBrdIPSetted(BrdIPSettedProc fn, void* user) {
    Impl::Register(*this, korvat::detail::kIPSettedPair, {fn, user});
}
// The callback gets a pointer into m_fAIVolt itself, not a copy. A later frame of that channel
// overwrites the row, so values needed after the callback must be copied during it.
void CKorvat::SetCallBackBrdAIGetData(BrdAIGetDataProc fn, void* user) {
    Impl::Register(*this, korvat::detail::kAIDataPair, {fn, user});
}

// Taken from the last accepted channel 1 frame; frames of other channels leave it unchanged.
unsigned int CKorvat::GetUdpPkgCnt() {
    return m_nUdpPkgCnt.load(std::memory_order_relaxed);
}
unsigned int CKorvat::GetUdpPkgTimerMark() {
    return m_nUdpPkgTimerMark.load(std::memory_order_relaxed);
}

void CKorvat::SetPellixBrdConnect() {
    Impl::Connect(*this);
}
void CKorvat::SetPellixBrdLocalIPAddress(char* ip, int port) {
    Impl::SetBoardAddress(*this, ip, port);
}
void CKorvat::SetPellixBrdServerIPAddress(char* ip, int port) {
    Impl::SetServerAddress(*this, ip, port);
}
void CKorvat::SetPellixBrdDOOutput(unsigned short /*unused*/, unsigned char value) {
    Impl::SetDOOutput(*this, value);
}
void CKorvat::SetSampleRate(unsigned short code) {
    Impl::SetSampleRate(*this, code);
}
void CKorvat::SetAnalogInputRange(unsigned short code) {
    Impl::SetAnalogInputRange(*this, code);
}
void CKorvat::StartSample() {
    Impl::StartSample(*this);
}
void CKorvat::StopSample() {
    Impl::StopSample(*this);
}

unsigned short CKorvat::CalcCrcFast(unsigned char* data, unsigned short len) {
    return korvat::crc::Calc(data, len);
}

char* CKorvat::ConvertLPWSTRToLPSTR(wchar_t* text) {
    return korvat::module::WideToMultibyte(text);
}

void CKorvat::UdpSendTo(char* data, int len) {
    Impl::SendTo(*this, reinterpret_cast<const unsigned char*>(data), len);
}

unsigned int CKorvat::UdpRcvThread1(void* param) {
    return Impl::RunLoop(*static_cast<korvat::detail::Endpoint*>(param));
}

void CKorvat::UdpAck(unsigned short channel) {
    Impl::Ack(*this, channel);
}

// index is a row within the group, not a channel. With eight rows per group, channel 11 has group
// (11 - 1) / 8 = 1 and row 10 % 8 = 2, so its conversion is DomrekConvertCodeToVol2(2).
void CKorvat::DomrekConvertCodeToVol(unsigned char index) {
    Impl::Convert(*this, 0, index);
}
void CKorvat::DomrekConvertCodeToVol2(unsigned char index) {
    Impl::Convert(*this, 1, index);
}
void CKorvat::DomrekConvertCodeToVol3(unsigned char index) {
    Impl::Convert(*this, 2, index);
}
void CKorvat::DomrekConvertCodeToVol4(unsigned char index) {
    Impl::Convert(*this, 3, index);
}

int CKorvat::LoadIPDataFile(char* path) {
    return Impl::LoadIPData(*this, path);
}
int CKorvat::SaveIPDataFile(char* path) {
    return Impl::SaveIPData(*this, path);
}

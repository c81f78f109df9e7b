// What the simulated board answers: the host's commands, a move to another
// address, the digital input word and the replies.
#include <cstring>

#include "sim/addresses.h"
#include "sim/simulator_impl.h"

namespace korvat::sim {

using namespace korvat::frame;

namespace {
std::string HostPort(const net::SockAddrV4& a) {
    char text[32];
    net::FormatAddr(a, text, sizeof text);
    return text;
}
}  // namespace

void Simulator::Impl::Handle(std::size_t n, const net::SockAddrV4& source) {
    const std::uint8_t* b = rx;
    auto bad = [this] {
        std::lock_guard<std::mutex> g(lock);
        ++counters.badDatagrams;
    };
    if (n < kPosCmd + 2 || ReadWord(b, kPosSync) != SYNC_FRAME) return bad();
    const std::uint16_t addrSel = ReadWord(b, kPosAddr);
    const std::uint16_t cmd = ReadWord(b, kPosCmd);
    const bool addressCmd = cmd == CMD_SET_LOCAL_IP || cmd == CMD_SET_SERVER_IP;
    const std::size_t crcPos = addressCmd ? kAddrCmdCrcPos : CommandCrcPos(ReadWord(b, kPosLen));
    if (crcPos + 2 > n || !CrcMatches(b, crcPos)) return bad();

    host = source;
    hostKnown = true;
    const std::uint16_t word = n >= 10 ? ReadWord(b, 8) : 0;
    {
        std::lock_guard<std::mutex> g(lock);
        ++counters.commands;
        state.hostKnown = true;
        state.host = HostPort(source);
    }
    switch (cmd) {
        case CMD_DATA_ACK:
            OnAck(addrSel);
            break;
        case CMD_BRD_CONNECT:
            if (cfg.answerConnect) SendReply(*socket, RPL_BRD_CONNECTED, 1);
            break;
        case CMD_SET_LOCAL_IP:
            Move();
            break;
        case CMD_SET_SERVER_IP:
            OnServerAddress(word);
            break;
        case CMD_DO_OUTPUT:
            OnDigitalOutput(word);
            break;
        case CMD_SET_PARAM:
            OnSetParam(addrSel, word);
            break;
        case CMD_START_SAMPLE:
            OnStart();
            break;
        case CMD_STOP_SAMPLE:
            OnStop();
            break;
        default:
            break;  // a command this board does not know
    }
}

void Simulator::Impl::OnAck(std::uint16_t channel) {
    if (channel < 1 || channel > kChannels) return;
    ++acksIn;
    lastProgress = Clock::now();
    std::lock_guard<std::mutex> g(lock);
    ++counters.channel[channel - 1].acks;
}

void Simulator::Impl::OnServerAddress(std::uint16_t port) {
    // The CRC check has made sure all 28 bytes are there.
    char text[kAddrTextSize + 1] = {};
    std::memcpy(text, rx + 10, kAddrTextSize);
    {
        std::lock_guard<std::mutex> g(lock);
        state.serverAddress = text;
        state.serverPort = port;
    }
    SendReply(*socket, RPL_IP_SETTED, 1);
}

void Simulator::Impl::OnDigitalOutput(std::uint16_t word) {
    const auto value = static_cast<std::uint8_t>(word & 0xFF);
    {
        std::lock_guard<std::mutex> g(lock);
        state.digitalOutput = value;
    }
    SetDi(value);  // DO is wired to DI
}

void Simulator::Impl::OnSetParam(std::uint16_t which, std::uint16_t code) {
    if (which == ADDR_RATE && code < kRateCodes) {
        // Rounds due from now come at the new rate.
        anchor = nextDue;
        anchorRound = round;
        rate = code;
    } else if (which == ADDR_RANGE && code < kRangeCodes) {
        range = code;
    } else {
        return;  // not a code of this board: ignored
    }
    std::lock_guard<std::mutex> g(lock);
    state.rateCode = rate;
    state.rangeCode = range;
}

void Simulator::Impl::OnStart() {
    FlushHeld();
    sampling = true;
    round = 0;
    channel = 1;
    countBase = 0;
    nextDue = anchor = Clock::now();
    anchorRound = 0;
    lastProgress = nextDue;
    acksOwed = acksIn = 0;
    std::lock_guard<std::mutex> g(lock);
    state.sampling = true;
    state.roundsThisStart = 0;
    streamDone = false;
    ++counters.starts;
}

void Simulator::Impl::OnStop() {
    FlushHeld();
    sampling = false;
    std::lock_guard<std::mutex> g(lock);
    state.sampling = false;
}

void Simulator::Impl::Move() {
    // The CRC check has made sure all 28 bytes are there.
    const std::uint16_t newPort = ReadWord(rx, 8);
    char text[kAddrTextSize + 1] = {};
    std::memcpy(text, rx + 10, kAddrTextSize);
    std::uint32_t newAddr = 0;
    const bool acceptable = AcceptableMove(text, newPort, &newAddr);
    if (acceptable && newAddr == addr && newPort == port) {
        SendReply(*socket, RPL_IP_SETTED, 1);
        return;
    }
    auto fresh = std::make_unique<net::UdpSocket>();
    net::Failure f;
    if (!acceptable || !fresh->Open(newPort, kRcvBufBytes, &f, newAddr)) {
        {
            std::lock_guard<std::mutex> g(lock);
            ++counters.refusedMoves;
        }
        SendReply(*socket, RPL_IP_SETTED, 0);
        return;
    }
    socket->Close();
    socket = std::move(fresh);
    addr = newAddr;
    port = newPort;
    {
        std::lock_guard<std::mutex> g(lock);
        ++counters.moves;
        state.address = Dotted(addr);
        state.port = port;
    }
    SendReply(*socket, RPL_IP_SETTED, 1);
}

void Simulator::Impl::SetDi(std::uint16_t value) {
    const bool changed = value != di;
    di = value;
    {
        std::lock_guard<std::mutex> g(lock);
        state.digitalInput = di;
    }
    if (changed) SendReply(*socket, RPL_DI_DATA, di);
}

void Simulator::Impl::SendReply(net::UdpSocket& from, std::uint16_t cmd, std::uint16_t value) {
    if (!hostKnown) return;
    std::uint8_t buf[kReplyFrameSize];
    const std::size_t len = BuildReply(buf, cmd, value);
    from.SendTo(buf, len, host);
    Tapped(Local(), EndpointOf(host), buf, len);
    std::lock_guard<std::mutex> g(lock);
    ++counters.replies;
}

}  // namespace korvat::sim

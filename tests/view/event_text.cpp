#include "event_text.h"

#include <chrono>

#include "http_client.h"

namespace korvat::test {

std::string Field(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const std::size_t at = json.find(tag);
    // A JSON string is returned with its quotes, so its first character lets Codes tell it from
    // this text.
    if (at == std::string::npos) return "(missing)";
    const std::size_t from = at + tag.size();
    std::size_t to = from;
    if (json[from] == '"')
        to = json.find('"', from + 1) + 1;
    else if (json[from] == '[')
        to = json.find(']', from) + 1;
    else
        to = json.find_first_of(",}", from);
    return json.substr(from, to - from);
}

std::vector<unsigned char> Unbase64(const std::string& s) {
    static const std::string abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned v = 0;
    int bits = 0;
    for (char ch : s) {
        if (ch == '=') break;
        // Old bits run off the top of v without effect, as only the lowest bits + 8 are read.
        // "AQI=" gives 16 >> 4 = 1, then 1032 >> 2 = 258, masked to 2.
        v = (v << 6) | static_cast<unsigned>(abc.find(ch));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((v >> bits) & 0xFF));
        }
    }
    return out;
}

std::vector<std::int16_t> Codes(const std::string& frameJson) {
    const std::string mm = Field(frameJson, "mm");
    if (mm.size() < 2 || mm[0] != '"') return {};
    const std::vector<unsigned char> bytes = Unbase64(mm.substr(1, mm.size() - 2));
    std::vector<std::int16_t> out(bytes.size() / 2);
    // Low byte first; bytes 0x00 0x80 make 32768, which the cast turns into -32768.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

std::string LastEvent(const std::string& text, const std::string& event) {
    const std::string tag = "event: " + event + "\ndata: ";
    const std::size_t at = text.rfind(tag);
    if (at == std::string::npos) return {};
    const std::size_t from = at + tag.size(), to = text.find("\n\n", from);
    if (to == std::string::npos) {
        // The last one is still coming: the one before it.
        return at == 0 ? std::string() : LastEvent(text.substr(0, at), event);
    }
    return text.substr(from, to - from);
}

EventRead ReadEvents(std::uint16_t port, const std::string& path,
                     const std::function<bool(const std::string&)>& until) {
    EventRead r;
    HttpClient c(port);
    if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\n\r\n"))
        return r;
    // The head, then the events until enough came (or an answer that is no
    // stream ends).
    const std::string& text = c.Read([&](const std::string& t) {
        const std::size_t end = t.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        if (t.compare(0, 12, "HTTP/1.1 200") != 0) return ParseResponse(t).status != 0;
        return until(t.substr(end + 4));
    });
    if (text.compare(0, 9, "HTTP/1.1 ") == 0 && text.size() >= 12)
        r.status = std::stoi(text.substr(9, 3));
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) r.text = text.substr(end + 4);
    return r;
}

}  // namespace korvat::test

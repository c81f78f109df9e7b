-- Korvat: Wireshark dissector for the Pellix board's UDP frames.
--
-- Wireshark 4.0 (Lua 5.2, bitwise operations through bit32). Load it with
-- `-X lua_script:korvat.lua` or copy it to ~/.local/lib/wireshark/plugins.
--
-- Frames are found on any UDP port by a heuristic (the sync word and either a
-- checksum that checks or a plausible structure: a known code or a channel in
-- range, and a length field that matches the datagram's size) and on a chosen
-- port through Decode As ("korvat"). The checksum verdict applies the host
-- driver's rules: bytes missing from the datagram read as zero, a data frame's
-- Len may not exceed 1000, a reply's not 31, and a datagram longer than the
-- host's 3000-byte receive buffer is never looked at. "bad" is what the host
-- drops. The preference korvat.range shows each sample's volts.

local bxor, band, rshift = bit32.bxor, bit32.band, bit32.rshift
local byte = string.byte

local SYNC_FRAME = 0xA55A
local SYNC_REPLY = 0xA5AB

local CMD_BRD_CONNECT = 0xAACC
local CMD_SET_LOCAL_IP = 0x00F4
local CMD_SET_SERVER_IP = 0x00F5
local CMD_DO_OUTPUT = 0xA001
local CMD_DATA_ACK = 0xA002
local CMD_SET_PARAM = 0x00A4
local CMD_START_SAMPLE = 0x00A0
local CMD_STOP_SAMPLE = 0x00B0

local RPL_BRD_CONNECTED = 0xAACC
local RPL_IP_SETTED = 0x00A5
local RPL_DI_DATA = 0xAADD

local ADDR_RATE = 0
local ADDR_RANGE = 8

local CHANNELS = 32
local HEADER_SIZE = 6
local DATA_HEADER_SIZE = 14
local MAX_DATA_LEN = 1000
local MAX_REPLY_LEN = 31
local ADDR_CMD_CRC_POS = 26 -- whatever Len says
local ADDR_TEXT_SIZE = 16
local RCV_BUF_SIZE = 3000

local command_names = {
    [CMD_BRD_CONNECT] = "connect",
    [CMD_SET_LOCAL_IP] = "set board address",
    [CMD_SET_SERVER_IP] = "set server address",
    [CMD_DO_OUTPUT] = "digital output",
    [CMD_DATA_ACK] = "data acknowledgement",
    [CMD_SET_PARAM] = "set parameter",
    [CMD_START_SAMPLE] = "start sampling",
    [CMD_STOP_SAMPLE] = "stop sampling",
}
local reply_names = {
    [RPL_BRD_CONNECTED] = "connected",
    [RPL_IP_SETTED] = "address set",
    [RPL_DI_DATA] = "digital input",
}
-- Short names for the info column.
local reply_info = {
    [RPL_BRD_CONNECTED] = "connect reply",
    [RPL_IP_SETTED] = "address reply",
    [RPL_DI_DATA] = "di reply",
}

local korvat = Proto("korvat", "Korvat (Pellix board protocol)")

-- The host's conversion at code format 0 and divisor 1:
-- volts = code / 32768 * scale + offset. The board's range is set by a
-- command the capture may not hold, so the user names it.
local FORMAT0_FULL_SCALE = 32768
local ranges = {
    [0] = { scale = 5, offset = 0 },    -- -5 to +5 V
    [1] = { scale = 10, offset = 0 },   -- -10 to +10 V
    [2] = { scale = 10, offset = -10 }, -- -20 to 0 V
}
local RANGE_NONE = -1
korvat.prefs.range = Pref.enum("Input range",
    RANGE_NONE,
    "Shows each sample's volts beside its code, converted as the host does with code format 0 "
        .. "and no averaging",
    {
        -- Name (what -o korvat.range: takes), description, value.
        { "none", "None: codes only", RANGE_NONE },
        { "0", "0: -5 to +5 V", 0 },
        { "1", "1: -10 to +10 V", 1 },
        { "2", "2: -20 to 0 V", 2 },
    },
    false)

local f = {
    kind = ProtoField.string("korvat.kind", "Kind"),
    sync = ProtoField.uint16("korvat.sync", "Sync", base.HEX),
    addr = ProtoField.uint16("korvat.addr", "Addr", base.DEC),
    len = ProtoField.uint16("korvat.len", "Len", base.DEC),
    -- One filter name, two tables: 0xAACC is both connect and connected.
    code = ProtoField.uint16("korvat.code", "Command", base.HEX, command_names),
    reply_code = ProtoField.uint16("korvat.code", "Reply", base.HEX, reply_names),
    channel = ProtoField.uint16("korvat.channel", "Channel", base.DEC),
    pkg_count = ProtoField.uint32("korvat.pkg_count", "Packet count", base.DEC),
    timer_mark = ProtoField.uint32("korvat.timer_mark", "Timer mark", base.DEC),
    samples = ProtoField.bytes("korvat.samples", "Samples"),
    sample = ProtoField.int16("korvat.sample", "Sample", base.DEC),
    volts = ProtoField.double("korvat.volts", "Volts"),
    value = ProtoField.uint16("korvat.value", "Value", base.DEC),
    param = ProtoField.uint16("korvat.param", "Parameter", base.DEC),
    payload = ProtoField.uint16("korvat.payload", "Payload word", base.HEX),
    port = ProtoField.uint16("korvat.port", "Port", base.DEC),
    ip = ProtoField.string("korvat.ip", "Address text"),
    crc = ProtoField.uint16("korvat.crc", "CRC", base.HEX),
    crc_computed = ProtoField.uint16("korvat.crc.computed", "Computed CRC", base.HEX),
    crc_status = ProtoField.string("korvat.crc.status", "CRC status"),
    trailing = ProtoField.bytes("korvat.trailing", "After the CRC"),
}
korvat.fields = {
    f.kind, f.sync, f.addr, f.len, f.code, f.reply_code, f.channel, f.pkg_count, f.timer_mark,
    f.samples, f.sample, f.volts, f.value, f.param, f.payload, f.port, f.ip, f.crc, f.crc_computed,
    f.crc_status, f.trailing,
}

local e = {
    crc_bad = ProtoExpert.new("korvat.crc.bad", "Bad checksum", expert.group.CHECKSUM,
        expert.severity.ERROR),
    len_limit = ProtoExpert.new("korvat.len.limit", "Len above the limit of its frame kind",
        expert.group.MALFORMED, expert.severity.ERROR),
    len_mismatch = ProtoExpert.new("korvat.len.mismatch",
        "Length field disagrees with the datagram", expert.group.MALFORMED,
        expert.severity.WARN),
    addr_range = ProtoExpert.new("korvat.addr.range", "Addr outside the range of its frame kind",
        expert.group.PROTOCOL, expert.severity.WARN),
    too_long = ProtoExpert.new("korvat.too_long", "Datagram longer than the host's receive buffer",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("korvat.capture_cut", "Datagram cut short by the capture",
        expert.group.UNDECODED, expert.severity.NOTE),
}
korvat.experts = { e.crc_bad, e.len_limit, e.len_mismatch, e.addr_range, e.too_long, e.cut }

-- CRC-16/MODBUS over the two classic tables, as the board's frames carry it.
local crc_hi, crc_lo = {}, {}
for i = 0, 255 do
    local t = i
    for _ = 1, 8 do
        if band(t, 1) == 1 then t = bxor(rshift(t, 1), 0xA001) else t = rshift(t, 1) end
    end
    crc_hi[i] = band(t, 0xFF)
    crc_lo[i] = rshift(t, 8)
end

-- CRC of the first n bytes of s; bytes past the end of s count as zero.
local function calc_crc(s, n)
    local hi, lo = 0xFF, 0xFF
    local have = math.min(n, #s)
    for k = 1, have do
        local i = bxor(hi, byte(s, k))
        hi = bxor(lo, crc_hi[i])
        lo = crc_lo[i]
    end
    for _ = have + 1, n do
        hi, lo = bxor(lo, crc_hi[hi]), crc_lo[hi]
    end
    return hi * 256 + lo
end

-- Byte at 0-based position pos of s, zero past the end (as in the host's
-- cleared receive buffer).
local function at(s, pos)
    return byte(s, pos + 1) or 0
end
local function word(s, pos)
    return at(s, pos) + 256 * at(s, pos + 1)
end
-- The CRC field: first byte high.
local function stored_crc(s, pos)
    return 256 * at(s, pos) + at(s, pos + 1)
end

local function crc_matches(s, pos)
    return stored_crc(s, pos) == calc_crc(s, pos)
end

local function is_address_command(code)
    return code == CMD_SET_LOCAL_IP or code == CMD_SET_SERVER_IP
end

local function command_crc_pos(s)
    if is_address_command(word(s, 6)) then return ADDR_CMD_CRC_POS end
    return HEADER_SIZE + word(s, 4)
end

-- Sorts a frame that opens with SYNC_FRAME into command or data. Commands go
-- to the board, data frames to the host, and both share the sync word: the
-- checksum position that checks tells them apart; failing that, a known
-- command code, then the datagram's length.
local function frame_kind(s, size)
    local addr, len, code = word(s, 2), word(s, 4), word(s, 6)
    local data_ok = addr >= 1 and addr <= CHANNELS and len <= MAX_DATA_LEN
        and crc_matches(s, DATA_HEADER_SIZE + len)
    local cmd_pos = command_crc_pos(s)
    local cmd_ok = crc_matches(s, cmd_pos)
    if data_ok ~= cmd_ok then return data_ok and "data" or "command" end
    local known = command_names[code] ~= nil
    if data_ok then
        -- Both check (zeros past a short datagram can do that): the length
        -- that fits, else the code.
        local data_size, cmd_size = DATA_HEADER_SIZE + len + 2, cmd_pos + 2
        if size == data_size and size ~= cmd_size then return "data" end
        if size == cmd_size and size ~= data_size then return "command" end
        return known and "command" or "data"
    end
    if known and size == cmd_pos + 2 then return "command" end
    if addr >= 1 and addr <= CHANNELS and size == DATA_HEADER_SIZE + len + 2 then return "data" end
    if known or addr < 1 or addr > CHANNELS then return "command" end
    return "data"
end

-- Everything the verdict needs: kind, CRC position, good or bad and why.
local function analyse(s, size)
    local sync = word(s, 0)
    local a = { sync = sync, addr = word(s, 2), len = word(s, 4) }
    if sync == SYNC_REPLY then
        a.kind = "reply"
        a.crc_pos = HEADER_SIZE + a.len
        if a.len > MAX_REPLY_LEN then
            a.limit = string.format("Len %d above the reply limit %d", a.len, MAX_REPLY_LEN)
        end
        if a.addr ~= 0 then a.addr_bad = "a reply's Addr must be 0" end
    elseif sync == SYNC_FRAME then
        a.kind = frame_kind(s, size)
        if a.kind == "data" then
            a.crc_pos = DATA_HEADER_SIZE + a.len
            if a.len > MAX_DATA_LEN then
                a.limit = string.format("Len %d above the data frame limit %d", a.len, MAX_DATA_LEN)
            end
        else
            a.crc_pos = command_crc_pos(s)
        end
    else
        return nil
    end
    if a.kind ~= "command" and size > RCV_BUF_SIZE then
        a.too_long = true
    end
    a.stored = stored_crc(s, a.crc_pos)
    a.computed = calc_crc(s, a.crc_pos)
    a.good = a.stored == a.computed and not a.limit and not a.too_long
    return a
end

-- Adds a field at pos..pos+size-1 with the value read there; the part of it
-- past the datagram's end is shown as read from zeros.
local function add_at(tree, tvb, field, pos, size, value, label)
    local have = math.min(size, tvb:len() - pos)
    local item
    if have > 0 then
        item = tree:add(field, tvb(pos, have), value)
    else
        item = tree:add(field, value)
        item:set_generated()
    end
    if label then item:set_text(label) end
    if have < size then item:append_text(" (past the datagram's end: read as 0)") end
    return item
end

local function hex16(v)
    return string.format("0x%04X", v)
end

-- Address text: up to its first zero byte, at most 16 bytes.
local function address_text(s)
    local chars = {}
    for k = 0, ADDR_TEXT_SIZE - 1 do
        local c = at(s, 10 + k)
        if c == 0 then break end
        chars[#chars + 1] = string.char(c)
    end
    return table.concat(chars)
end

local function dissect_command(s, tvb, t, a)
    local code = word(s, 6)
    add_at(t, tvb, f.code, 6, 2, code)
    if code == CMD_DATA_ACK then
        add_at(t, tvb, f.channel, 2, 2, a.addr)
    end
    local info
    if is_address_command(code) then
        local port, ip = word(s, 8), address_text(s)
        add_at(t, tvb, f.port, 8, 2, port)
        add_at(t, tvb, f.ip, 10, ADDR_TEXT_SIZE, ip)
        info = string.format("%s %s:%d",
            code == CMD_SET_LOCAL_IP and "board address" or "server address", ip, port)
        return info
    end
    local words = math.max(0, math.floor((a.crc_pos - 8) / 2))
    local first = 8
    if code == CMD_SET_PARAM or code == CMD_DO_OUTPUT then
        local v = word(s, 8)
        local what = code == CMD_DO_OUTPUT and "Output"
            or a.addr == ADDR_RATE and "Rate code"
            or a.addr == ADDR_RANGE and "Range code" or "Parameter"
        add_at(t, tvb, f.param, 8, 2, v, string.format("%s: %d", what, v))
        first, words = 10, words - 1
        if code == CMD_DO_OUTPUT then
            info = string.format("output 0x%02X", v)
        elseif a.addr == ADDR_RATE then
            info = "rate " .. v
        elseif a.addr == ADDR_RANGE then
            info = "range " .. v
        else
            info = string.format("set parameter addr %d value %d", a.addr, v)
        end
    elseif code == CMD_DATA_ACK then
        info = "ack ch " .. a.addr
    elseif code == CMD_BRD_CONNECT then
        info = "connect"
    elseif code == CMD_START_SAMPLE then
        info = "start"
    elseif code == CMD_STOP_SAMPLE then
        info = "stop"
    else
        info = "command " .. hex16(code)
    end
    for k = 0, words - 1 do
        add_at(t, tvb, f.payload, first + 2 * k, 2, word(s, first + 2 * k))
    end
    return info
end

local function dissect_data(s, tvb, t, a)
    add_at(t, tvb, f.channel, 2, 2, a.addr)
    -- High half first, each half little-endian.
    local pkg = word(s, 6) * 65536 + word(s, 8)
    local mark = word(s, 10) * 65536 + word(s, 12)
    add_at(t, tvb, f.pkg_count, 6, 4, pkg)
    add_at(t, tvb, f.timer_mark, 10, 4, mark)
    local count = math.floor(math.min(a.len, MAX_DATA_LEN) / 2)
    local have = math.max(0, math.min(2 * count, tvb:len() - DATA_HEADER_SIZE))
    if count > 0 and have > 0 then
        local st = t:add(f.samples, tvb(DATA_HEADER_SIZE, have))
        st:set_text(string.format("Samples: %d", count))
        local range = ranges[korvat.prefs.range]
        for k = 0, count - 1 do
            local pos = DATA_HEADER_SIZE + 2 * k
            local v = word(s, pos)
            if v >= 32768 then v = v - 65536 end
            if range then
                local volts = v / FORMAT0_FULL_SCALE * range.scale + range.offset
                local item = add_at(st, tvb, f.sample, pos, 2, v,
                    string.format("Sample %d: %d (%.6f V)", k, v, volts))
                item:add(f.volts, volts):set_generated()
            else
                add_at(st, tvb, f.sample, pos, 2, v, string.format("Sample %d: %d", k, v))
            end
        end
    end
    return string.format("data ch %d pkg %d", a.addr, pkg)
end

local function dissect_reply(s, tvb, t, a)
    -- The host reads Cmd and Value at 6 and 8 whatever Len says.
    local code, value = word(s, 6), word(s, 8)
    add_at(t, tvb, f.reply_code, 6, 2, code)
    add_at(t, tvb, f.value, 8, 2, value)
    if code == RPL_DI_DATA then
        return string.format("di reply 0x%04X", value)
    end
    if reply_info[code] then
        return reply_info[code] .. " " .. value
    end
    return string.format("reply %s value %d", hex16(code), value)
end

local function dissect(tvb, pinfo, tree, a, s)
    local size = tvb:reported_len()
    pinfo.cols.protocol = "KORVAT"
    local t = tree:add(korvat, tvb())
    t:add(f.kind, a.kind):set_generated()
    add_at(t, tvb, f.sync, 0, 2, a.sync)
    local addr_item = add_at(t, tvb, f.addr, 2, 2, a.addr)
    local len_item = add_at(t, tvb, f.len, 4, 2, a.len)

    local info
    if a.kind == "command" then
        info = dissect_command(s, tvb, t, a)
    elseif a.kind == "data" then
        info = dissect_data(s, tvb, t, a)
    else
        info = dissect_reply(s, tvb, t, a)
    end

    local crc_item = add_at(t, tvb, f.crc, a.crc_pos, 2, a.stored)
    t:add(f.crc_computed, a.computed):set_generated()
    local status_item = t:add(f.crc_status, a.good and "good" or "bad")
    status_item:set_generated()

    if a.addr_bad then addr_item:add_proto_expert_info(e.addr_range, a.addr_bad .. ": the host drops it") end
    if a.limit then len_item:add_proto_expert_info(e.len_limit, a.limit .. ": the host drops it") end
    if a.too_long then
        t:add_proto_expert_info(e.too_long, string.format(
            "Datagram of %d bytes, the host receives at most %d: dropped unchecked", size,
            RCV_BUF_SIZE))
    end
    if a.stored ~= a.computed then
        crc_item:add_proto_expert_info(e.crc_bad, string.format(
            "Bad checksum: %s on the wire, %s computed", hex16(a.stored), hex16(a.computed)))
    end
    local frame_size = a.crc_pos + 2
    if size ~= frame_size then
        local why = size < frame_size and "the missing bytes read as 0"
            or string.format("%d bytes follow the CRC", size - frame_size)
        len_item:add_proto_expert_info(e.len_mismatch, string.format(
            "Datagram of %d bytes, the frame is %d: %s", size, frame_size, why))
        if size > frame_size and frame_size < tvb:len() then
            t:add(f.trailing, tvb(frame_size))
        end
    end

    local summary = info
    if not a.good then
        summary = summary .. (a.limit and " [bad: Len]" or a.too_long and " [bad: too long]"
            or " [bad crc]")
    end
    pinfo.cols.info = summary
    t:append_text(", " .. summary)
    return tvb:len()
end

local function raw(tvb)
    local n = tvb:len()
    if n == 0 then return "" end
    return tvb:raw(0, n)
end

function korvat.dissector(tvb, pinfo, tree)
    if tvb:len() < 2 then return 0 end
    local s = raw(tvb)
    local a = analyse(s, tvb:reported_len())
    if not a then return 0 end
    if tvb:len() < tvb:reported_len() then
        -- Bytes the capture left out are not known to be zero.
        pinfo.cols.protocol = "KORVAT"
        pinfo.cols.info = a.kind .. " (cut short by the capture)"
        local t = tree:add(korvat, tvb())
        t:add(f.kind, a.kind):set_generated()
        t:add_proto_expert_info(e.cut, "The capture kept " .. tvb:len() .. " of "
            .. tvb:reported_len() .. " bytes: checksum not verified")
        return tvb:len()
    end
    return dissect(tvb, pinfo, tree, a, s)
end

-- A frame whose checksum fails still looks like one when its code or
-- channel is in range and its length field accounts for the whole datagram:
-- that is how a corrupted frame on the wire looks, and a sync word alone is
-- too weak a sign to take a stranger's datagram.
local function plausible(s, a, size)
    if size ~= a.crc_pos + 2 or a.limit or a.too_long then return false end
    if a.kind == "data" then return a.addr >= 1 and a.addr <= CHANNELS end
    if a.kind == "command" then return command_names[word(s, 6)] ~= nil end
    return reply_names[word(s, 6)] ~= nil
end

local function heuristic(tvb, pinfo, tree)
    if tvb:len() < 2 or tvb:len() < tvb:reported_len() then return false end
    local b0, b1 = tvb(0, 1):uint(), tvb(1, 1):uint()
    local sync = b0 + 256 * b1
    if sync ~= SYNC_FRAME and sync ~= SYNC_REPLY then return false end
    local s = raw(tvb)
    local a = analyse(s, tvb:reported_len())
    if not a then return false end
    if a.stored ~= a.computed and not plausible(s, a, tvb:reported_len()) then return false end
    dissect(tvb, pinfo, tree, a, s)
    return true
end

korvat:register_heuristic("udp", heuristic)
DissectorTable.get("udp.port"):add_for_decode_as(korvat)

// DAB mode end to end: the streams' headers, CRC, constant length and the
// scale-factor check of the next frame in every tail, checked by a reader
// written here from the rules (and shown right on frames of a broadcast);
// the same bytes on 8 threads; PAD from a stand-in PAD encoder that answers,
// answers late or not at all; the ZeroMQ messages a multiplexer receives.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support.h"

using namespace qtest;

namespace {

// --- an independent reader of DAB frames -------------------------------------------

using Bytes = std::vector<uint8_t>;

// Takes bits most significant first, as the frame stores them. With pos at 12, the next bit is bit
// 3 of byte 1 (7 - 12 % 8). The bounds-checked at() throws on a frame that ends too early, so a
// short frame fails the test instead of reading past its bytes.
struct Reader {
    const Bytes& b;
    size_t pos = 0;  // in bits
    unsigned get(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((b.at(pos / 8) >> (7 - pos % 8)) & 1u);
        return v;
    }
};

// Feeds the low `bits` bits of value into the register, highest first, with the polynomial 0x1D.
// The caller keeps the register between calls, which lets one check run over many short fields.
// Feeding a single 1 bit into an empty register gives 0x1D.
uint8_t crc8(uint8_t reg, unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        const bool feed = (value >> i) & 1u, top = reg & 0x80;
        reg = static_cast<uint8_t>(reg << 1);
        if (feed != top) reg ^= 0x1D;
    }
    return reg;
}

// The same bit-by-bit division as crc8, with 0x8005 over 16 bits. The register sits in a wider
// unsigned, so the mask after the shift is needed to drop the bit that moves out at the top.
unsigned crc16(unsigned reg, unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        const bool feed = (value >> i) & 1u, top = reg & 0x8000;
        reg = (reg << 1) & 0xFFFF;
        if (feed != top) reg ^= 0x8005;
    }
    return reg;
}

// Allocation field widths: the 27- and 8-subband tables of 48 kHz, the
// 30-subband table of 24 kHz.
std::vector<int> nbal_for(bool mpeg1, int kbps_per_channel) {
    // Four fields of 4 bits, seven of 3 and nineteen of 2, so 75 bits of allocation per channel.
    if (!mpeg1) {
        std::vector<int> v(30, 2);
        for (int sb = 0; sb < 11; ++sb) v[sb] = sb < 4 ? 4 : 3;
        return v;
    }
    // The choice goes by the rate per channel: 96 kbps in two channels is 48 each and has 8
    // subbands, 112 kbps is 56 each and has 27. A wrong table shifts every later field, which
    // shows up as a CRC mismatch.
    if (kbps_per_channel <= 48) return {4, 4, 3, 3, 3, 3, 3, 3};
    std::vector<int> v(27, 2);
    for (int sb = 0; sb < 23; ++sb) v[sb] = sb < 11 ? 4 : 3;
    return v;
}

// What one frame says about itself. The scf_crc values are computed from its own scale factors,
// while the bytes stored in its tail belong to the next frame, so comparing them takes two frames.
// crc_ok starts false, so a frame that could not be read never counts as good.
struct DabFrame {
    int id = 0, bitrate_index = 0, sampling_frequency = 0, protection_bit = 0, padding = 0, private_bit = 0,
        mode = 0, mode_extension = 0, emphasis = 0;
    bool crc_ok = false;
    uint8_t scf_crc[4] = {};  // of this frame's scale factors, groups 0..3
};

// Reads one frame with `nbal` from the header to its scale factors.
DabFrame read_frame(const Bytes& f, const std::vector<int>& nbal, int crc_bytes) {
    Reader r{f};
    DabFrame d;
    // Without the sync word nothing after it can be located, so the defaults go back with crc_ok
    // still false.
    if (r.get(12) != 0xFFF) return d;
    d.id = static_cast<int>(r.get(1));
    r.get(2);
    d.protection_bit = static_cast<int>(r.get(1));
    // Read as one piece because the CRC takes these 16 bits first; the fields are then cut out by
    // shifting. A value of 0x8440 would give bitrate index 8, sampling frequency 1, mode 1,
    // extension 0 and emphasis 0.
    const unsigned tail = r.get(16);  // what the frame's CRC covers of the header
    d.bitrate_index = static_cast<int>(tail >> 12);
    d.sampling_frequency = static_cast<int>((tail >> 10) & 3);
    d.padding = static_cast<int>((tail >> 9) & 1);
    d.private_bit = static_cast<int>((tail >> 8) & 1);
    d.mode = static_cast<int>((tail >> 6) & 3);
    d.mode_extension = static_cast<int>((tail >> 4) & 3);
    d.emphasis = static_cast<int>(tail & 3);
    const unsigned stored = r.get(16);
    unsigned crc = crc16(0xFFFF, tail, 16);
    const int channels = d.mode == 3 ? 1 : 2;
    const int sblimit = static_cast<int>(nbal.size());
    // In joint stereo the subbands from the bound up share one allocation between the channels:
    // extension 0 puts the bound at 4, extension 3 at 16. In the other modes the bound is sblimit,
    // so nothing is shared. A bound above sblimit has the same effect.
    const int bound = d.mode == 1 ? 4 * (d.mode_extension + 1) : sblimit;
    int alloc[2][32] = {}, scfsi[2][32] = {};
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            alloc[ch][sb] = static_cast<int>(r.get(nbal[sb]));
            crc = crc16(crc, static_cast<unsigned>(alloc[ch][sb]), nbal[sb]);
            // The shared field is read and checked once but copied to the second channel, because
            // scfsi and scale factors above the bound are still sent for each channel.
            if (sb >= bound) alloc[1][sb] = alloc[0][sb];
        }
    // A separate pass, since all allocations come before the first scfsi in the frame. A subband
    // with allocation 0 has no scfsi and no scale factors; reading one for it would put the reader
    // out of step.
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (alloc[ch][sb]) {
                scfsi[ch][sb] = static_cast<int>(r.get(2));
                crc = crc16(crc, static_cast<unsigned>(scfsi[ch][sb]), 2);
            }
    // The CRC ends here: scale factors are not part of it, which is why they have a check of their
    // own in the tail of the frame before.
    d.crc_ok = crc == stored;
    for (int sb = 0; sb < sblimit; ++sb) {
        // Subbands 0 to 3, 4 to 7, 8 to 15 and 16 up form the four groups. The 8-subband table
        // reaches only the first two, which matches a tail with 2 check bytes.
        const int group = sb < 4 ? 0 : sb < 8 ? 1 : sb < 16 ? 2 : 3;
        for (int ch = 0; ch < channels; ++ch) {
            if (!alloc[ch][sb]) continue;
            // The scfsi tells how many of the three possible scale factors were sent: 0 means
            // three, 2 means one, 1 and 3 mean two.
            const int count = scfsi[ch][sb] == 0 ? 3 : scfsi[ch][sb] == 2 ? 1 : 2;
            for (int k = 0; k < count; ++k) {
                const unsigned index = r.get(6);
                // Only the upper three of the six index bits are checked: index 43 (101011) feeds
                // 101. A change in the lower three bits leaves the check as it was. All six must
                // still be read to reach the next index.
                if (group < crc_bytes) d.scf_crc[group] = crc8(d.scf_crc[group], index >> 3, 3);
            }
        }
    }
    return d;
}

Bytes from_hex(const std::string& s) {
    Bytes v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

// A stream of equal frames cut into them.
std::vector<Bytes> cut(const std::string& stream, size_t length) {
    std::vector<Bytes> frames;
    // Stops before an incomplete last piece, which is left out of the result. check_stream reports
    // such a remainder through its own size test.
    for (size_t at = 0; at + length <= stream.size(); at += length)
        frames.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
    return frames;
}

int kbps_index(bool mpeg1, int kbps) {
    static const int table[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}};
    // Starts at 1, since index 0 names no bitrate. A rate missing from the row gives -1, which
    // matches no index a frame can hold.
    for (int i = 1; i < 15; ++i)
        if (table[mpeg1][i] == kbps) return i;
    return -1;
}

// The check of every rule on a DAB stream of `kbps` at `rate` in `mode`;
// `pad` bytes of PAD (X-PAD and F-PAD) expected, with their content left to
// the caller.
struct StreamCheck {
    std::vector<Bytes> frames;
    int crc_bytes = 0;
};
// Reports through EXPECT, so one bad frame does not hide the others, and hands back the frames
// with the check length so that callers can find the PAD in them.
StreamCheck check_stream(const std::string& stream, long rate, int mode, int kbps, int pad) {
    const bool mpeg1 = rate == 48000;
    const int channels = mode == 3 ? 1 : 2;
    // A frame holds 1152 samples per channel. At 48 kHz that is 3 bytes per kbps (384 at 128
    // kbps), at 24 kHz 6 bytes per kbps (576 at 96 kbps). Both divide evenly, so every frame has
    // the same length and the padding bit stays 0.
    const size_t length = static_cast<size_t>(kbps) * 1000 * 1152 / 8 / static_cast<size_t>(rate);
    StreamCheck c;
    // Two check bytes only at 48 kHz below 56 kbps per channel, four otherwise. The same limit
    // separates the 8-subband from the 27-subband table.
    c.crc_bytes = mpeg1 && kbps < (channels == 1 ? 56 : 112) ? 2 : 4;
    EXPECT_EQ(stream.size() % length, 0u) << "a stream of frames of " << length << " bytes";
    c.frames = cut(stream, length);
    EXPECT_GT(c.frames.size(), 10u);
    const auto nbal = nbal_for(mpeg1, kbps / channels);
    std::vector<DabFrame> read;
    // All frames are read before any is judged, because the tail of frame i is compared with
    // values computed from frame i + 1.
    for (const Bytes& f : c.frames) read.push_back(read_frame(f, nbal, c.crc_bytes));
    for (size_t i = 0; i < read.size(); ++i) {
        const DabFrame& d = read[i];
        const std::string at = "frame " + std::to_string(i + 1);
        EXPECT_EQ(d.id, mpeg1 ? 1 : 0) << at;
        EXPECT_EQ(d.protection_bit, 0) << at;
        EXPECT_TRUE(d.crc_ok) << at;
        EXPECT_EQ(d.bitrate_index, kbps_index(mpeg1, kbps)) << at;
        EXPECT_EQ(d.sampling_frequency, 1) << at;  // 48 kHz, or 24 kHz in MPEG-2
        EXPECT_EQ(d.padding, 0) << at;
        EXPECT_EQ(d.private_bit, 0) << at;
        // An encoder asked for joint stereo may send single frames as plain stereo, so both modes
        // pass there. The other modes must match exactly.
        EXPECT_EQ(mode == 1 ? (d.mode == 0 || d.mode == 1) : d.mode == mode, true) << at << " mode " << d.mode;
        EXPECT_EQ(d.emphasis, 0) << at;
        // The tail: ScF-CRC of the next frame (zeros after the last), group 0
        // just before the F-PAD.
        const Bytes& f = c.frames[i];
        // The groups are stored backwards from the F-PAD: in a 384-byte frame group 0 is byte 381
        // and, with four check bytes, group 3 is byte 378.
        for (int g = 0; g < c.crc_bytes; ++g) {
            const uint8_t want = i + 1 < read.size() ? read[i + 1].scf_crc[g] : 0;
            EXPECT_EQ(f[length - 3 - static_cast<size_t>(g)], want) << at << " group " << g;
        }
    }
    (void)pad;
    return c;
}

// The X-PAD and F-PAD of a frame, in frame order, around its ScF-CRC.
Bytes pad_of(const Bytes& frame, int pad, int crc_bytes) {
    // `pad` must be at least 2, the F-PAD alone. For a 384-byte frame with 24 bytes of PAD and 4
    // check bytes, the X-PAD is bytes 356 to 377, the check 378 to 381 and the F-PAD 382 and 383.
    const size_t n = frame.size(), xpad = static_cast<size_t>(pad - 2), crc = static_cast<size_t>(crc_bytes);
    Bytes p(static_cast<size_t>(pad));
    for (size_t i = 0; i < xpad; ++i) p[i] = frame[n - 2 - crc - xpad + i];
    p[xpad] = frame[n - 2];
    p[xpad + 1] = frame[n - 1];
    return p;
}

// -s gives the rate of the raw input, --stream-rate that of the stream. At 48 kHz the second is
// left out, so those runs also test that 48 kHz is what --dab chooses by itself.
std::vector<std::string> dab_args(long rate, const std::string& mode, int kbps) {
    std::vector<std::string> a = {"--dab", "-s", khz(rate), "-m", mode, "-b", std::to_string(kbps)};
    if (rate == 24000) a.insert(a.end(), {"--stream-rate", "24"});
    return a;
}

}  // namespace

TEST(Dab, TheCheckerPassesTheFramesOfABroadcast) {
    // 48 kHz, 80 kbps, one channel, 4 check bytes: the first frame's tail
    // holds the check of the second one's scale factors.
    const Bytes first = from_hex(
        "fffc54cc117163344333211249000000009aaea8e8834c30e3113d03904935925964d442e6df5abb35319aec917a566f35ce2ad9bf"
        "75c8759672c07c96258c68ec8080ecaae4feab93cb7414cb456e374f0c5b680c5cd19d95cdb41dd249172486bab4b3e43a8aac69b0"
        "e82e6d2aa2921b18aca8ee9824b79a8673dc509ab13d1e2e7312544b99e4bba4996df229a8a2b0e235b972b1eb2a1e18527864e2db"
        "8a43945ad5b6efbe0aa4af652300938234861e35866ba6a59352d957ccc96eb7222e5b103193bb41d45e9ab4085a2c5b2db70654da"
        "46ac4a25e66650dd585c88976259c1c7513e203a676e004d6dd31000");
    const Bytes second = from_hex(
        "fffc54cc8a2e6334423313124a00000000aaeaaba8744c38d4113d049051751458f6152e9aaa65ce469516d44e8e93b5c6590d9182"
        "88a813117f66a451b6198b11ab8da0690a66895dc6432378521caed6b50ad5ce70632e1ca9f1256e2ad8a16566ba8163282a4ab1ab"
        "611b31c0891c6b64f87df964084a278056e7252895cc56736f5a4366f3b0cb21598b86b8cccd788d1d352a4e9e9c1eb14632d91514"
        "b8313df77515d066ba42aba34333a64c3471b71daa7d19a33a4a2952de0154ea8d2e987ab60e941a380a718cdf2f55a06cb31a1ad7"
        "49b216900bb62191399dd451c8d8a3490242eb6e694b004f6ee61000");
    ASSERT_EQ(first.size(), 240u);
    const auto nbal = nbal_for(true, 80);
    const DabFrame a = read_frame(first, nbal, 4), b = read_frame(second, nbal, 4);
    EXPECT_TRUE(a.crc_ok);
    EXPECT_TRUE(b.crc_ok);
    EXPECT_EQ(a.mode, 3);
    // Byte 237 is the last one before the two F-PAD bytes of a 240-byte frame, and the groups go
    // down from there, as in check_stream.
    for (int g = 0; g < 4; ++g) EXPECT_EQ(first[237 - g], b.scf_crc[g]) << "group " << g;
    // Any damaged scale factor bit of the second frame shows.
    Bytes damaged = second;
    // The check covers three bits of every six, so flipping eight in a row is sure to reach some
    // that it covers.
    damaged[22] ^= 0xFF;  // scale factors
    const DabFrame c = read_frame(damaged, nbal, 4);
    EXPECT_NE(std::memcmp(c.scf_crc, b.scf_crc, 4), 0);
}

TEST(Dab, StreamsFollowTheRulesAtBothRatesInEveryModeAndOnEightThreads) {
    struct Case {
        long rate;
        std::string mode;
        int mode_number;
        std::vector<int> kbps;  // around the ScF-CRC length's change at 48 kHz
        std::vector<std::string> extra;
    };
    // At 48 kHz the pairs 48 and 56 kbps for one channel, 96 and 112 for two, give 2 and then 4
    // check bytes. At 24 kHz there are always 4, so a low and a high bitrate are taken instead.
    const Case cases[] = {
        {48000, "m", 3, {48, 56}, {}},
        {48000, "s", 0, {96, 112}, {"-p", "2"}},
        {48000, "j", 1, {96, 112}, {"-x"}},
        {48000, "d", 2, {96, 112}, {}},
        {48000, "j", 1, {32, 384}, {}},
        {24000, "m", 3, {8, 64}, {"-x"}},
        {24000, "s", 0, {48, 160}, {}},
        {24000, "j", 1, {48, 160}, {"-x"}},
        {24000, "d", 2, {48, 160}, {}},
    };
    for (const Case& c : cases) {
        const int channels = c.mode_number == 3 ? 1 : 2;
        // Made once per case, so that the runs on one and on eight threads encode exactly the same
        // samples and can be compared byte for byte.
        const auto pcm = music(channels, c.rate, 1.5, 11);
        for (const int kbps : c.kbps) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz -m " + c.mode + " " + std::to_string(kbps) + " kbps");
            auto args = dab_args(c.rate, c.mode, kbps);
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            if (channels == 1) args.insert(args.end(), {"--raw-channels", "1"});
            const TempDir dir;
            const Encoded one = encode_raw(quavrel_bin(), pcm, args, dir, "one.mp2");
            ASSERT_EQ(one.run.exit_code, 0) << one.run.err;
            EXPECT_TRUE(contains(one.run.out, "DAB: ScF-CRC")) << one.run.out;
            EXPECT_TRUE(contains(one.run.out, "CRC:On")) << one.run.out;
            // A pad of 2 is the F-PAD alone: no X-PAD was asked for.
            const StreamCheck s = check_stream(one.bytes, c.rate, c.mode_number, kbps, 2);
            EXPECT_TRUE(contains(one.run.out, "ScF-CRC " + std::to_string(s.crc_bytes) + " bytes")) << one.run.out;
            // No PAD: X-PAD none, F-PAD 00 00.
            for (const Bytes& f : s.frames) EXPECT_EQ(pad_of(f, 2, s.crc_bytes), (Bytes{0, 0}));
            auto threaded = args;
            threaded.insert(threaded.end(), {"-j", "8"});
            const Encoded eight = encode_raw(quavrel_bin(), pcm, threaded, dir, "eight.mp2");
            ASSERT_EQ(eight.run.exit_code, 0) << eight.run.err;
            EXPECT_TRUE(one.bytes == eight.bytes) << "-j 8 differs from -j 1";
            // Decoders other than the reader above must accept the stream too, and must count as
            // many frames as cutting it by the constant length gave.
            const Decoded d = decode_mpg123(dir.file("one.mp2"));
            EXPECT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.frames, static_cast<int>(s.frames.size()));
            const MadCheck m = check_mad(dir.file("one.mp2"));
            EXPECT_EQ(m.errors, 0) << m.first_error;
            EXPECT_EQ(m.frames, static_cast<int>(s.frames.size()));
        }
    }
}

TEST(Dab, BothProgramsAndTheirRefusals) {
    const auto pcm = music(2, 44100, 0.5, 5);
    const TempDir dir;
    // The CBR program too, and an input at 44.1 kHz resampled to 48 kHz.
    const Encoded cbr = encode_raw(quavrel_cbr_bin(), pcm, {"--dab", "-b", "128"}, dir);
    ASSERT_EQ(cbr.run.exit_code, 0) << cbr.run.err;
    EXPECT_TRUE(contains(cbr.run.out, "Resampling 44.1 kHz to 48 kHz")) << cbr.run.out;
    // No -m was given, so mode 1 is expected here: joint stereo, with plain stereo frames
    // accepted.
    check_stream(cbr.bytes, 48000, 1, 128, 2);
    // Written once before the loop. Each refused run names this file as its output, so any run
    // that opened it for writing before refusing would be caught.
    write_file(dir.file("keep.mp2"), "keep");
    // The pad length limits are probed at 7, which lies in the gap between 6 and 8, and at 197,
    // just past the top. In the last case the length itself is legal, but a frame of 8 kbps at 24
    // kHz has only 48 bytes.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--dab", "-d", "n"}, "-d cannot be used with --dab"},
        {{"-d", "5", "--dab"}, "-d cannot be used with --dab"},
        {{"--dab", "-v", "3"}, "-v cannot be used with --dab"},
        {{"--dab", "--stream-rate", "32"}, "--dab streams are 48 kHz, or 24 kHz"},
        {{"--pad-length", "8"}, "need --dab"},
        {{"--dab", "--pad-length", "7"}, "--pad-length must be 6 or 8 to 196"},
        {{"--dab", "--pad-length", "197"}, "--pad-length must be 6 or 8 to 196"},
        {{"--dab", "--dab=1"}, "--dab takes no value"},
        {{"--dab", "-m", "m", "-b", "224"}, "not allowed for a single-channel stream"},
        {{"--dab", "--stream-rate", "24", "-m", "m", "-b", "8", "--pad-length", "196"}, "leaves no room"},
    };
    write_raw(dir.file("in.raw"), pcm);
    for (const auto& r : refused) {
        auto args = r.args;
        args.insert(args.end(), {dir.file("in.raw"), dir.file("keep.mp2")});
        const RunResult run = qtest::run(quavrel_bin(), args);
        EXPECT_NE(run.exit_code, 0) << r.message;
        EXPECT_TRUE(contains(run.err, r.message)) << run.err;
        EXPECT_EQ(read_file(dir.file("keep.mp2")), "keep") << r.message;
    }
}

namespace {

// A stand-in PAD encoder: binds ID.padenc and answers each request [0x01, L]
// with [0x02, PAD, L]; its X-PAD bytes and F-PAD carry the number of the
// reply. Reply `late` waits `delay` first; with `silent`, nothing answers.
class StandInPad {
public:
    // The socket is bound before the constructor returns, so a program started afterwards finds it
    // there. The thread starts last, when all the members that serve() reads are set.
    StandInPad(const std::string& id, int late, std::chrono::milliseconds delay, bool silent)
        : path_(id + ".padenc"), late_(late), delay_(delay), silent_(silent) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::unlink(path_.c_str());
        // The unlink before this removes a socket file left at the path, which would make bind
        // fail. The result is kept for the test to assert, since a constructor cannot use ASSERT.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must be joined before the descriptor it polls is closed. The wait is short,
    // because serve() looks at stop_ at least every 20 ms unless it is sleeping for the late
    // reply.
    ~StandInPad() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    int requests() const { return requests_; }
    int bad_requests() const { return bad_; }

    // Static, so that a test can rebuild the PAD it expects from the number alone. Reply 3 with
    // length 6 is 21, 22, 23, 24, 0xF0, 3. The number is the last byte, so it is unique up to 255;
    // 2 seconds of 24 ms frames stay far below that.
    static Bytes pad(int number, int length) {
        Bytes p(static_cast<size_t>(length), 0);
        for (int i = 0; i < length - 2; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(number * 7 + i);
        p[static_cast<size_t>(length - 2)] = 0xF0;
        p[static_cast<size_t>(length - 1)] = static_cast<uint8_t>(number);
        return p;
    }

private:
    void serve() {
        int answered = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout is what lets the loop notice stop_ when no request comes.
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t ask[16];
            sockaddr_un from{};
            socklen_t from_size = sizeof from;
            const ssize_t n = ::recvfrom(fd_, ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n != 2 || ask[0] != 0x01) {
                ++bad_;
                continue;
            }
            // Counted before the silent test, so that a silent encoder can still show how often it
            // was asked.
            ++requests_;
            if (silent_) continue;
            // Numbers start at 1. That leaves 0 free to mean empty PAD in replies_in, and a late_
            // of 0 to mean that no reply is late.
            const int number = ++answered;
            // Sleeps on the only serving thread, so requests arriving meanwhile wait in the socket
            // and are answered afterwards in order.
            if (number == late_) std::this_thread::sleep_for(delay_);
            Bytes reply = {0x02};
            const Bytes body = pad(number, ask[1]);
            reply.insert(reply.end(), body.begin(), body.end());
            reply.push_back(ask[1]);
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
        }
    }

    std::string path_;
    int late_;
    std::chrono::milliseconds delay_;
    bool silent_;
    int fd_ = -1;
    bool bound_ = false;
    // Set or read by the test's thread while serve() runs on its own, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0}, bad_{0};
    std::thread thread_;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The reply numbers the frames carry in order (0: empty PAD), after
// checking that each PAD is a reply whole or all zeros.
std::vector<int> replies_in(const StreamCheck& s, int length) {
    std::vector<int> numbers;
    for (const Bytes& f : s.frames) {
        const Bytes p = pad_of(f, length, s.crc_bytes);
        // The last byte says which reply this claims to be; the whole PAD is then compared with
        // that reply, so bytes mixed from two replies are caught.
        const int number = p.back();
        if (p == Bytes(static_cast<size_t>(length), 0)) {
            numbers.push_back(0);
        } else {
            EXPECT_EQ(p, StandInPad::pad(number, length)) << "frame " << numbers.size() + 1;
            numbers.push_back(number);
        }
    }
    return numbers;
}

}  // namespace

TEST(Dab, PadFromAStandInPadEncoderLandsWhereItShould) {
    const auto pcm = music(2, 48000, 2.0, 9);
    const int length = 24;
    struct Case {
        const char* what;
        int late;
        bool silent;
        bool present;
    } cases[] = {
        {"answers", 0, false, true},
        {"answers reply 3 late", 3, false, true},
        {"never answers", 0, true, true},
        {"not started", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const std::string id = dir.file("pad");
        std::unique_ptr<StandInPad> padenc;
        if (c.present) {
            // 150 ms is more than six frames of 24 ms, long enough for the late reply to miss its
            // frame.
            padenc = std::make_unique<StandInPad>(id, c.late, std::chrono::milliseconds(150), c.silent);
            ASSERT_TRUE(padenc->bound());
        }
        auto args = dab_args(48000, "j", 128);
        args.insert(args.end(), {"-x", "--pad-length", std::to_string(length), "--pad-socket", id});
        const Encoded e = encode_raw(quavrel_bin(), pcm, args, dir);
        ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
        EXPECT_TRUE(contains(e.run.out, "PAD 24 bytes (from the PAD encoder at " + id + ".padenc)")) << e.run.out;
        const StreamCheck s = check_stream(e.bytes, 48000, 1, 128, length);
        const std::vector<int> numbers = replies_in(s, length);
        const size_t unreachable = count_of(e.run.err, "cannot be reached");
        if (!c.present || c.silent) {
            for (const int n : numbers) EXPECT_EQ(n, 0);
            // One warning for the whole run, not one for each frame that goes without PAD.
            EXPECT_EQ(unreachable, 1u) << e.run.err;
            if (padenc) {
                // Silence does not stop the asking: there is a request for every frame and one
                // more.
                EXPECT_EQ(padenc->requests(), static_cast<int>(s.frames.size()) + 1);
                EXPECT_EQ(padenc->bad_requests(), 0);
            }
        } else {
            // Every reply in order, none lost, none used twice. (A reply
            // the machine delays past its frame's time goes to the next
            // frame: a loaded machine may show a few empty frames.)
            int expected = 1, empty = 0, empty_before_late = 0;
            for (const int n : numbers) {
                if (n == 0) {
                    ++empty;
                    // Counts the empty frames seen while the late reply is the next one due. With
                    // c.late at 0 this never matches, as expected starts at 1.
                    if (expected == c.late) ++empty_before_late;
                    continue;
                }
                EXPECT_EQ(n, expected);
                // Taken from n and not counted up, so one lost reply gives one failure instead of
                // one for every frame after it.
                expected = n + 1;
            }
            // The highest reply seen is expected - 1, so this fails when replies stop arriving
            // well before the stream ends.
            EXPECT_GE(expected, static_cast<int>(s.frames.size()) - 10);
            EXPECT_LE(empty, c.late ? 15 : 5);
            // The late reply came after its frame, which went out with empty
            // PAD; the next frames take it and those after it.
            if (c.late) {
                EXPECT_GE(empty_before_late, 1);
            }
            EXPECT_EQ(unreachable, 0u) << e.run.err;
        }
        const Decoded d = decode_mpg123(dir.file("out.mp2"));
        EXPECT_TRUE(d.ok) << d.error;
        const MadCheck m = check_mad(dir.file("out.mp2"));
        EXPECT_EQ(m.errors, 0) << m.first_error;
        EXPECT_EQ(m.frames, static_cast<int>(s.frames.size()));
    }
}

TEST(Dab, APadEncoderStartedLateIsReachedAgain) {
    // Paced at real time, the run lasts the input's 2 seconds; the PAD
    // encoder comes after half a second.
    const auto pcm = music(1, 48000, 2.0, 4);
    const TempDir dir;
    const std::string id = dir.file("late");
    std::unique_ptr<StandInPad> padenc;
    // On a thread of its own, because encode_raw does not return before the run is over.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        padenc = std::make_unique<StandInPad>(id, 0, std::chrono::milliseconds(0), false);
    });
    auto args = dab_args(48000, "m", 64);
    args.insert(args.end(), {"--raw-channels", "1", "--realtime", "--pad-length", "6", "--pad-socket", id});
    const Encoded e = encode_raw(quavrel_bin(), pcm, args, dir);
    // Joined before the first ASSERT: returning from the test with the thread still joinable would
    // end the whole program. The join also makes padenc complete before it is destroyed.
    starter.join();
    ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
    EXPECT_EQ(count_of(e.run.err, "cannot be reached"), 1u) << e.run.err;
    EXPECT_EQ(count_of(e.run.err, "reached again"), 1u) << e.run.err;
    const StreamCheck s = check_stream(e.bytes, 48000, 3, 64, 6);
    const std::vector<int> numbers = replies_in(s, 6);
    // The run starts before the PAD encoder exists, so the first frame must go out empty.
    EXPECT_EQ(numbers.front(), 0);
    // Once reached, the frames have its replies.
    const auto reached = std::find_if(numbers.begin(), numbers.end(), [](int n) { return n != 0; });
    // At most a tenth of the frames from the first reply on may be empty, so 6 of 60. If no reply
    // ever came both sides are 0 and this passes; the next check catches that case.
    EXPECT_LE(std::count(reached, numbers.end(), 0) * 10, numbers.end() - reached);
    EXPECT_GT(std::count_if(numbers.begin(), numbers.end(), [](int n) { return n != 0; }), 20);
}

namespace {

// A multiplexer's end: a SUB socket bound to a free port, gathering messages
// until none has come for a while.
struct Multiplexer {
    // Must stay declared before socket, which is created from it: members are initialized in the
    // order of their declaration.
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_SUB);
    std::string endpoint;
    std::vector<Bytes> messages;
    Multiplexer() {
        // A SUB socket receives nothing until it subscribes; a filter of length 0 lets every
        // message through.
        zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
        const int timeout = 3000;
        // Makes a receive give up after 3 seconds, which is gather's chance to look at done.
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        EXPECT_EQ(zmq_bind(socket, "tcp://127.0.0.1:*"), 0);
        char name[256];
        size_t size = sizeof name;
        // The bind left the choice of port to the system; this reads back the address it became,
        // for the encoder to connect to.
        zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, name, &size);
        endpoint = name;
    }
    // The socket goes first: terminating a context waits for its open sockets to be closed.
    ~Multiplexer() {
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    // Ends only when a receive has failed and done is set, so messages still on their way when the
    // run finishes are collected. The caller must join this thread before reading messages.
    void gather(const std::atomic<bool>& done) {
        for (;;) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            const int n = zmq_msg_recv(&m, socket, 0);
            if (n >= 0) {
                const auto* p = static_cast<const uint8_t*>(zmq_msg_data(&m));
                // Copied out, because closing the message releases its data.
                messages.emplace_back(p, p + n);
            }
            zmq_msg_close(&m);
            if (n < 0 && done) return;
        }
    }
};

// The first 12 bytes of a message, 2 + 2 + 4 + 2 + 2, with no gaps between the fields; the frame
// data follows.
struct Header {
    uint16_t version, encoder;
    uint32_t size;
    int16_t left, right;
};

}  // namespace

TEST(Dab, ZeroMQMessagesCarryTheHeaderAndTheFrames) {
    for (const long rate : {48000L, 24000L}) {
        SCOPED_TRACE(rate);
        // Left loud, right quiet: the peaks tell them apart.
        auto pcm = tones({{{440, 0.5}}, {{660, 0.05}}}, 2, rate, 2.0);
        const TempDir dir;
        const auto args = dab_args(rate, "s", rate == 48000 ? 128 : 96);
        // This run gives the reference bytes, and leaves in.raw in the directory as the input of
        // the live run below.
        const Encoded file = encode_raw(quavrel_bin(), pcm, args, dir, "file.mp2");
        ASSERT_EQ(file.run.exit_code, 0) << file.run.err;
        const size_t length = file.frames.at(0).length;
        const Bytes stream(file.bytes.begin(), file.bytes.end());

        Multiplexer mux;
        std::atomic<bool> done{false};
        std::thread receiver([&] { mux.gather(done); });
        auto live = args;
        live.insert(live.end(), {"--realtime", dir.file("in.raw"), mux.endpoint});
        const RunResult run = qtest::run(quavrel_bin(), live);
        // Set only after the program has ended, so the receiver cannot leave during a pause in the
        // middle of the run.
        done = true;
        receiver.join();
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(contains(run.out, "Output File: '" + mux.endpoint + "'")) << run.out;

        // One message per 24 ms: a frame at 48 kHz, half of one at 24 kHz.
        const size_t per_frame = rate == 48000 ? 1 : 2;
        const size_t data = length / per_frame;
        const size_t expected = file.frames.size() * per_frame;
        // Up to ten lost messages are accepted. The 10 is added on the left because subtracting it
        // from an unsigned count could wrap.
        ASSERT_GE(mux.messages.size() + 10, expected) << mux.messages.size() << " of " << expected;
        ASSERT_LE(mux.messages.size(), expected);
        // A connecting publisher may lose the first messages: what comes is
        // the end of the stream, message for message.
        const size_t first = expected - mux.messages.size();
        for (size_t i = 0; i < mux.messages.size(); ++i) {
            const Bytes& m = mux.messages[i];
            ASSERT_EQ(m.size(), 12 + data);
            Header h;
            std::memcpy(&h, m.data(), sizeof h);
            EXPECT_EQ(h.version, 1);
            EXPECT_EQ(h.encoder, 2);
            EXPECT_EQ(h.size, data);
            EXPECT_GE(h.left, 0);
            EXPECT_GE(h.right, 0);
            const size_t at = (first + i) * data;
            EXPECT_TRUE(std::equal(m.begin() + 12, m.end(), stream.begin() + static_cast<long>(at))) << "message " << i;
            // In the middle of the tones: left near half scale, right near 5 %.
            const size_t frame = (first + i) / per_frame;
            // Frames near the start and the end are left out, where the peak may not be that of
            // the steady tone.
            if (frame > 3 && frame + 5 < file.frames.size()) {
                // Full scale is 32768, so amplitude 0.5 peaks at 16384 and 0.05 at 1638. Swapped
                // channels would miss both ranges.
                EXPECT_NEAR(h.left, 16384, 1200) << "message " << i;
                EXPECT_NEAR(h.right, 1638, 300) << "message " << i;
            }
        }
    }
}

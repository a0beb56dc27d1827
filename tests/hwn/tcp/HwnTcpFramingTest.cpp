/*
 * Checks SplitHwnTcpFrames, which cuts a byte stream into frames ended by kMarker. Feed replays
 * chunks the way a connection does: it appends each chunk to one buffer, takes the complete
 * frames, erases the consumed bytes and passes on how much of the buffer has already been scanned.
 * Each case then checks both the frames returned and the bytes still waiting. Cases cover
 * single-byte chunks, markers split at every point, empty frames, NUL bytes and marker
 * look-alikes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hwn/tcp/HwnTcpFraming.h"

namespace
{
// The end-of-frame marker; framing does not look inside frames, so it ends one even inside a JSON
// string.
const std::string kMarker = "<_HWN_HWA_DATA_EOF_>";

struct Received
{
    std::vector<std::string> frames;
    // Bytes still in the buffer after the last chunk: the start of an unfinished frame.
    std::string rest;
};

// Feeds the chunks the way a connection does: append, split, drop what was used.
Received Feed(const std::vector<std::string>& chunks)
{
    Received received;
    std::string buffer;
    std::size_t scanned = 0;
    for (const std::string& chunk : chunks)
    {
        buffer += chunk;
        // scanned tells the splitter how much of this buffer it has seen before, so it can resume
        // instead of rescanning it all.
        HwnTcpFrames split = SplitHwnTcpFrames(buffer, scanned);
        received.frames.insert(received.frames.end(), split.frames.begin(), split.frames.end());
        // Only bytes up to the end of the last complete frame go; an unfinished frame stays for
        // the next chunk.
        buffer.erase(0, split.consumed);
        // After the erase every byte left has been scanned, so its whole size is passed next time.
        scanned = buffer.size();
    }
    received.rest = buffer;
    return received;
}

// One-character chunks, so a marker arrives one byte per call.
std::vector<std::string> Bytewise(const std::string& text)
{
    std::vector<std::string> chunks;
    for (char c : text)
        chunks.emplace_back(1, c);
    return chunks;
}
}

TEST(HwnTcpFraming, CutsFramesOutOfChunkedStreams)
{
    const std::string a = R"({"_API_NAME":"A"})";
    const std::string b = R"({"_API_NAME":"B"})";
    struct Case
    {
        const char* why;
        std::vector<std::string> chunks;
        std::vector<std::string> frames;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"one frame in one chunk", {a + kMarker}, {a}, ""},
        {"one byte per chunk", Bytewise(a + kMarker), {a}, ""},
        {"two frames in one chunk", {a + kMarker + b + kMarker}, {a, b}, ""},
        {"marker split across chunks", {a + "<_HWN_HWA_DA", "TA_EOF_>"}, {a}, ""},
        {"bytes after the last marker wait for the next frame", {a + kMarker + "{\"_API"}, {a}, "{\"_API"},
        {"the rest completes in a later chunk", {a + kMarker + "{\"_API", "_NAME\":\"B\"}" + kMarker}, {a, b}, ""},
        {"a lone marker is an empty frame", {kMarker + a + kMarker}, {"", a}, ""},
        {"a frame ends at its first NUL", {a + std::string("\0junk", 5) + kMarker}, {a}, ""},
        {"a marker inside a JSON string still ends the frame", {"{\"x\":\"" + kMarker + "\"}" + kMarker},
         {"{\"x\":\"", "\"}"}, ""},
        {"a false start of the marker belongs to the frame", {"<_HWN_HWA<_HWN" + kMarker}, {"<_HWN_HWA<_HWN"}, ""},
        {"no marker, no frame", {a, b}, {}, a + b},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        const Received received = Feed(c.chunks);
        EXPECT_EQ(received.frames, c.frames);
        EXPECT_EQ(received.rest, c.rest);
    }
}

TEST(HwnTcpFraming, FindsMarkerSplitAtEveryPoint)
{
    // The search resumes a little before the previous end of the buffer; a marker
    // cut anywhere, even after a long partial frame, must still be found.
    const std::string frame(5000, 'x');
    // Every cut from one marker byte to all but the last; the 5000 bytes arrive as 3000 plus 2000,
    // so the marker starts well past the first chunk. The trailing "y" must stay as the start of
    // the next frame.
    for (std::size_t cut = 1; cut < kMarker.size(); ++cut)
    {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " marker bytes");
        const Received received = Feed({frame.substr(0, 3000), frame.substr(3000) + kMarker.substr(0, cut),
                                        kMarker.substr(cut) + "y"});
        ASSERT_EQ(received.frames.size(), 1u);
        EXPECT_EQ(received.frames[0], frame);
        EXPECT_EQ(received.rest, "y");
    }
}

#include "hwn/tcp/HwnTcpFraming.h"

HwnTcpFrames SplitHwnTcpFrames(std::string_view buffer, std::size_t scanned)
{
    HwnTcpFrames result;
    // A marker that ended before `scanned` would have been found then; one that
    // straddles that point starts at most marker length - 1 bytes before it.
    const std::size_t overlap = kHwnTcpEndMarker.size() - 1;
    std::size_t searchFrom = scanned > overlap ? scanned - overlap : 0;
    for (;;)
    {
        const std::size_t marker = buffer.find(kHwnTcpEndMarker, searchFrom);
        if (marker == std::string_view::npos)
            break;
        std::string_view frame = buffer.substr(result.consumed, marker - result.consumed);
        frame = frame.substr(0, frame.find('\0'));
        result.frames.emplace_back(frame);
        result.consumed = marker + kHwnTcpEndMarker.size();
        searchFrom = result.consumed;
    }
    return result;
}

std::string FrameHwnTcpMessage(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size() + kHwnTcpEndMarker.size());
    bytes.append(text).append(kHwnTcpEndMarker);
    return bytes;
}

/*
 * Judges the bytes received so far on one connection as an HTTP/1.x reply. inspectReply() keeps no
 * state and scans the buffer from its start on each call, so the caller appends a chunk and asks
 * again for as long as the answer is Incomplete. Status and Content-Length are looked at only once
 * the blank line that ends the header has arrived.
 */
#include "httpreply.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace {

const char ContentLengthName[] = "content-length:";
constexpr std::size_t ContentLengthNameSize = sizeof(ContentLengthName) - 1;

bool startsWith200(const std::string &bytes)
{
    // "HTTP/1.0 200" or "HTTP/1.1 200"
    return bytes.size() >= 12 && bytes.compare(0, 7, "HTTP/1.") == 0 &&
           bytes.compare(8, 4, " 200") == 0;
}

} // namespace

ReplyState inspectReply(const std::string &bytes)
{
    const std::size_t headerEnd = bytes.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return bytes.size() > MaxReplyHeaderBytes ? ReplyState::Bad : ReplyState::Incomplete;
    if (!startsWith200(bytes))
        return ReplyState::Bad;

    long long contentLength = -1;
    std::size_t line = bytes.find("\r\n") + 2;
    while (line < headerEnd) {
        // Always finds a line end, because the last header line is closed by the "\r\n" at
        // headerEnd.
        const std::size_t lineEnd = bytes.find("\r\n", line);
        if (lineEnd - line > ContentLengthNameSize &&
            strncasecmp(bytes.data() + line, ContentLengthName, ContentLengthNameSize) == 0) {
            const char *value = bytes.data() + line + ContentLengthNameSize;
            while (*value == ' ')
                ++value;
            char *end = nullptr;
            contentLength = std::strtoll(value, &end, 10);
            if (end == value)
                return ReplyState::Bad;
        }
        line = lineEnd + 2;
    }
    // Covers a missing Content-Length, which leaves -1, as well as a negative one.
    if (contentLength < 0)
        return ReplyState::Bad;

    const std::size_t bodySize = bytes.size() - headerEnd - 4;
    const auto expected = static_cast<std::size_t>(contentLength);
    if (bodySize < expected)
        return ReplyState::Incomplete;
    return bodySize == expected ? ReplyState::Complete : ReplyState::Bad;
}

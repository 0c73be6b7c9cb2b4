#pragma once

#include <cstddef>
#include <string>

// Progress of an HTTP/1.x reply read so far. Pure: no socket, so it can be checked with literal
// bytes.
enum class ReplyState
{
    Incomplete, // wait for more bytes
    Complete,   // status 200 and the whole Content-Length body arrived
    Bad         // not a 200 reply, no usable Content-Length, or more bytes than announced
};

ReplyState inspectReply(const std::string &bytes);

// Largest header block we wait for before calling a reply bad.
constexpr std::size_t MaxReplyHeaderBytes = 16 * 1024; // 16 KiB

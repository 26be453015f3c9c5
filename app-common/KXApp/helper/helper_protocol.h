// What the helper and its client agree on: reply statuses, the limits of a
// request, and the formats of the messages in both directions.
#pragma once

#include <cstddef>
#include <cstdint>

// Statuses of a reply.  Besides these: positive values below 1000 are errno
// values of the failing call, negative values are authorisation statuses,
// and any other value is command specific.
enum : int32_t {
  HELPER_SUCCESS = 0,
  HELPER_INSTALL_FAILED = 1000,
  HELPER_FORWARDED = 10000,     // answered by the privileged child; never written
  HELPER_NO_REPLY = 10001,      // the handler ended without replying
  HELPER_UNAVAILABLE = 10002,   // unknown command
  HELPER_BAD_ARG_COUNT = 10004, // token count outside the command's range
};
// The client's own status of a command still waiting for its reply.
constexpr uint32_t HELPER_PENDING = 0x80000000u;

// A request line holds at most this many bytes, its LF included.
constexpr size_t HELPER_LINE_MAX = 4096;
// A request holds at most this many tokens, the command name included.
constexpr uint32_t HELPER_MAX_TOKENS = 256;

// Requests (client to helper).  With a payload, exactly that many raw bytes
// follow the LF.
#define HELPER_REQUEST_FORMAT "%u %s\n"                      // id, command line
#define HELPER_REQUEST_WITH_PAYLOAD_FORMAT "%u+%lu %s\n"     // id, payload length, command line
#define HELPER_GET_FD_FORMAT "%u GET_FD\n"                   // id of the command holding the descriptor
#define HELPER_ABORT_FORMAT "%u ABORT\n"                     // id of the command to abort

// Replies (helper to client).
#define HELPER_REPLY_FORMAT "%u REPLY %d\n"                  // id, status
#define HELPER_DATA_REPLY_FORMAT "%u REPLY %d %zd\n"         // id, status, length; then the bytes and one LF
#define HELPER_FD_WAITING_FORMAT "%u REPLY 0 -1\n"           // id; fetch the descriptor with GET_FD
#define HELPER_FD_ANNOUNCE_FORMAT "%u FD\n"                  // id; a descriptor waits, the command goes on
#define HELPER_PROGRESS_FORMAT "%u PROGRESS "                // id; then the text and one LF
// The descriptor message: one LF byte carrying one descriptor as SCM_RIGHTS.

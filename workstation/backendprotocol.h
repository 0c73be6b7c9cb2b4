#pragma once

// How the workstation libraries talk to their back end. One address serves both parts:
// Workstation/BackendUrl, "http://host:port" or "https://host:port" (TLS for both parts), with an
// optional path prefix for the HTTP calls. A back end tells the parts apart by the first line a
// connection sends: "HELLO ..." opens the protocol connection, anything else is HTTP/1.1.
//
// HTTP calls, one request each; a 2xx status is success, whatever the body:
//   POST <prefix>/api/login              form fields account, digest, type, extra
//   GET  <prefix>/api/subpins
//   GET  <prefix>/api/lumomenus
//   GET  <prefix>/api/shopinfo
//   GET  <prefix>/api/servicecategory
//   GET  <prefix>/api/autologinurl       query code, host
// Every call carries the headers X-Orlem-Device (device id) and X-Orlem-Version.
//
// Protocol connection: TCP to the same host and port, text lines ending in "\n", each at most
// MaxLineBytes long:
//   client "HELLO <version> <device id>" right after connecting
//   server "WELCOME"                     the connection is up
//   client "PING" every HeartbeatIntervalMs, server "PONG" (a "PING" from the server is
//   answered with "PONG" too; other lines are ignored)
// A connection is lost when the peer closes it, on a socket error, on an over-long line, or when
// nothing arrives for SilenceTimeoutMs. An attempt fails when the back end closes, answers
// anything but "WELCOME", or does not greet within AttemptTimeoutMs.
namespace BackendProtocol {
constexpr char LoginPath[] = "/api/login";
constexpr char SubPinsPath[] = "/api/subpins";
constexpr char LumoMenusPath[] = "/api/lumomenus";
constexpr char ShopInfoPath[] = "/api/shopinfo";
constexpr char ServiceCategoryPath[] = "/api/servicecategory";
constexpr char AutoLoginUrlPath[] = "/api/autologinurl";

constexpr char DeviceHeader[] = "X-Orlem-Device";
constexpr char VersionHeader[] = "X-Orlem-Version";

constexpr char Hello[] = "HELLO";
constexpr char Welcome[] = "WELCOME";
constexpr char Ping[] = "PING";
constexpr char Pong[] = "PONG";

constexpr int MaxLineBytes = 1024;        // bytes per protocol line, line feed excluded
constexpr int AttemptTimeoutMs = 5000;    // connect plus greeting
constexpr int HeartbeatIntervalMs = 5000; // between two client pings
constexpr int SilenceTimeoutMs = 15000;   // no line from the back end for this long: lost
constexpr int RetryInitialDelayMs = 1000; // first automatic reconnect after a loss
constexpr int RetryMaxDelayMs = 30000;    // the delay doubles per failed attempt up to this
constexpr int HttpCallTimeoutMs = 10000;  // an HTTP call not answered in full by then fails
} // namespace BackendProtocol

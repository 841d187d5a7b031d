// A small HTTP/1.1 server on 127.0.0.1 for the live page: one event loop in a
// thread of its own, at the lowest priority, that answers each request with
// what a handler returns.
//
// No client can hold it: every request has one deadline, from the wait for
// its first byte to the last byte of its answer, and a client that has not
// sent its request and taken the answer by then is dropped. One thread
// serves every connection in turn, so slow clients cost the others nothing
// but their share of the loop. At most Limits::connections are open at once;
// further clients wait in the listening queue, in the order they came, until
// one closes. Nothing limits how often a client may ask.
//
// The handler runs in the server's thread, one request at a time; it must
// not wait for anything (the live page answers from a published snapshot).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::window {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string path;     // the target before '?', percent-decoded
  std::string query;    // the target after '?', as sent ("" when none)
  HttpHeaders headers;  // as sent, in their order

  // How many headers are named name (compared without regard to case).
  [[nodiscard]] std::size_t HeaderCount(std::string_view name) const;
  // The value of the first header named name; "" when there is none.
  [[nodiscard]] std::string Header(std::string_view name) const;
  // The value of the query's first parameter name, percent-decoded ('+' is
  // a blank); "" when there is none.
  [[nodiscard]] std::string Parameter(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;

  struct Limits {
    // From the wait for a request (a kept-alive connection's idle time
    // included) to the last byte of its answer.
    std::chrono::milliseconds requestDeadline{2000};
    int connections = 256;         // open at once
    std::size_t headBytes = 8192;  // request line and headers
    std::size_t bodyBytes = 4096;  // a longer body is refused (413)
  };

  // Listens on 127.0.0.1:port (0: a free port the system picks), not
  // shared with another socket, and starts serving: each request gets
  // handler's answer with headers (those every answer carries) added, or
  // 500 when handler throws; a request that does not parse gets 400 (431 or
  // 413 for a head or body beyond limits) and its connection is closed.
  // A HEAD request is answered as a GET without the body. The sockets are
  // closed on exec, so programs the caller starts do not hold the port.
  // Throws IoError when the port cannot be bound.
  HttpServer(int port, const Limits& limits, HttpHeaders headers, Handler handler);
  // Stops serving, closes every connection and waits for the thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] int Port() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace kestrin::window

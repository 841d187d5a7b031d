// The only file that includes Boost.Beast and Boost.Asio: their templates
// are compiled once, here, behind window/http_server.h.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include "window/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>

#include "common/errors.h"

namespace kestrin::window {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte (a malformed escape stays as sent); with plusIsBlank
// (a query) '+' becomes a blank.
std::string PercentDecoded(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (plusIsBlank && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

void LowerThreadPriority() {
  // On Linux the nice value of a thread is its own: the caller's threads
  // keep theirs. A failure leaves the thread as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

void CloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// A fault of the request's form, found by the parser.
bool FormFault(const ErrorCode& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

}  // namespace

std::size_t HttpRequest::HeaderCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& header : headers) count += SameName(header.first, name) ? 1 : 0;
  return count;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& header : headers) {
    if (SameName(header.first, name)) return header.second;
  }
  return {};
}

std::string HttpRequest::Parameter(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (PercentDecoded(pair.substr(0, equals), true) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : PercentDecoded(pair.substr(equals + 1), true);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// The event loop and what every connection shares. Everything here but the
// constructor and destructor runs in the loop's thread.
struct HttpServer::Loop {
  class Connection;

  Loop(const Limits& l, HttpHeaders h, Handler f)
      : limits(l), headers(std::move(h)), handler(std::move(f)) {}

  void Listen(int port);
  void Accept();
  void TakeConnections();
  void Closed();

  const Limits limits;
  const HttpHeaders headers;
  const Handler handler;
  int open = 0;               // connections open now
  bool acceptPaused = false;  // at the limit: the next close resumes
  bool stopping = false;
  int port = 0;
  // Declared after what the connections use: the io_context destroys the
  // connections still waiting, which report their close here.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::thread thread;
};

class HttpServer::Loop::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop& loop, tcp::socket socket) : loop_(loop), stream_(std::move(socket)) {
    ++loop_.open;
  }
  ~Connection() { loop_.Closed(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(loop_.limits.headBytes));
    parser_->body_limit(loop_.limits.bodyBytes);
    // One deadline for the whole exchange: the request and its answer.
    stream_.expires_after(loop_.limits.requestDeadline);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](ErrorCode error, std::size_t) { self->OnRequest(error); });
  }

 private:
  void OnRequest(ErrorCode error) {
    if (!error) return Answer();
    if (error == http::error::header_limit)
      return Refuse(http::status::request_header_fields_too_large);
    if (error == http::error::body_limit) return Refuse(http::status::payload_too_large);
    if (FormFault(error)) return Refuse(http::status::bad_request);
    // Otherwise the client closed, went silent past the deadline or stopped
    // in the middle: there is no one to answer.
  }

  void Answer() {
    const http::request<http::string_body>& request = parser_->get();
    const bool head = request.method() == http::verb::head;
    HttpAnswer answer = Handle(request);
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), request.version());
    Fill(*response, std::move(answer), request.keep_alive());
    if (head) {
      const auto length = response->body().size();
      response->body().clear();
      response->content_length(length);
    }
    Send(response);
  }

  HttpAnswer Handle(const http::request<http::string_body>& request) const {
    HttpRequest r;
    r.method = std::string(request.method_string());
    if (request.method() == http::verb::head) r.method = "GET";
    const std::string_view target = request.target();
    const std::size_t question = target.find('?');
    r.path = PercentDecoded(target.substr(0, question), false);
    if (question != std::string_view::npos) r.query = std::string(target.substr(question + 1));
    for (const auto& field : request) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    try {
      return loop_.handler(r);
    } catch (const std::exception&) {
      return {500, "application/json; charset=utf-8", "{\"error\":\"internal error\"}"};
    }
  }

  void Fill(http::response<http::string_body>& response, HttpAnswer answer, bool keepAlive) const {
    for (const auto& [name, value] : loop_.headers) response.set(name, value);
    response.set(http::field::content_type, answer.contentType);
    response.body() = std::move(answer.body);
    response.keep_alive(keepAlive);
    response.prepare_payload();
  }

  void Refuse(http::status status) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    Fill(*response,
         {static_cast<int>(status), "text/plain; charset=utf-8",
          std::to_string(static_cast<int>(status)) + " " +
              std::string(http::obsolete_reason(status))},
         false);
    Send(response);
  }

  void Send(const std::shared_ptr<http::response<http::string_body>>& response) {
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](ErrorCode error, std::size_t) {
                        if (error) return;
                        if (response->keep_alive()) return self->ReadRequest();
                        ErrorCode ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  Loop& loop_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void HttpServer::Loop::Listen(int wanted) {
  try {
    acceptor.open(tcp::v4());
    CloseOnExec(acceptor.native_handle());
    // Lets a restarted run take the port back from connections in
    // TIME_WAIT; unlike SO_REUSEPORT it lets no second process listen here.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(wanted)});
    acceptor.listen(asio::socket_base::max_listen_connections);
    acceptor.non_blocking(true);
    port = acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& error) {
    throw IoError("live page: cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " +
                  error.code().message());
  }
}

void HttpServer::Loop::Accept() {
  if (stopping) return;
  if (open >= limits.connections) {
    acceptPaused = true;
    return;
  }
  acceptor.async_wait(tcp::acceptor::wait_read, [this](ErrorCode error) {
    if (error == asio::error::operation_aborted) return;
    TakeConnections();
  });
}

// Accepts what is waiting, up to the limit. accept4 marks each socket
// close-on-exec as it is made, before another thread can start a program.
void HttpServer::Loop::TakeConnections() {
  while (open < limits.connections) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: try again in a moment.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](ErrorCode error) {
        if (!error) Accept();
      });
      return;
    }
    tcp::socket socket(io);
    ErrorCode error;
    socket.assign(tcp::v4(), fd, error);
    if (error) {
      ::close(fd);
      continue;
    }
    std::make_shared<Connection>(*this, std::move(socket))->ReadRequest();
  }
  Accept();
}

void HttpServer::Loop::Closed() {
  --open;
  if (acceptPaused && !stopping) {
    acceptPaused = false;
    Accept();
  }
}

HttpServer::HttpServer(int port, const Limits& limits, HttpHeaders headers, Handler handler)
    : loop_(std::make_unique<Loop>(limits, std::move(headers), std::move(handler))) {
  loop_->Listen(port);
  loop_->Accept();
  Loop* loop = loop_.get();
  loop_->thread = std::thread([loop] {
    LowerThreadPriority();
    loop->io.run();
  });
}

HttpServer::~HttpServer() {
  loop_->io.stop();
  if (loop_->thread.joinable()) loop_->thread.join();
  // The connections still open go with the io_context, after this.
  loop_->stopping = true;
}

int HttpServer::Port() const { return loop_->port; }

}  // namespace kestrin::window

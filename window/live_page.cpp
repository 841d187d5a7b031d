#include "window/live_page.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/convert.h"
#include "common/errors.h"
#include "common/ini.h"
#include "common/platform.h"
#include "protocol/schema.h"
#include "window/assets.h"
#include "window/page_state.h"
#include "window/token.h"

namespace kestrin::window {
namespace {

// The ports the page may listen on (Kestrin.ini [Window] Port).
constexpr AllowedRange kPorts =
    protocol::SettingsKeyOf(protocol::IniFile::Market, "Window", "Port").range.bounds;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// SO_REUSEADDR lets a restarted run take the port back from connections in
// TIME_WAIT; unlike the library's default SO_REUSEPORT it does not let a
// second process listen on the same port. Close-on-exec keeps the socket out
// of the programs the market starts (the school), which would otherwise hold
// the port after the market has ended.
void ListenSocketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
}

// The host part of a Host header: "127.0.0.1:8765" -> "127.0.0.1",
// "[::1]:8765" -> "[::1]".
std::string HostName(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

bool LoopbackHost(const std::string& hostHeader) {
  const std::string name = HostName(hostHeader);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content("{\"error\":" + JsonString(message) + "}", kJson);
}

// The server's threads. Enough of them that a few slow clients (each holds
// one thread until it is timed out) leave the others to serve the page, and
// each at the lowest priority, so that however many requests arrive the
// market's own threads are served first and never slow for the page.
constexpr int kWorkers = 16;
// Between two pieces of a request or a response a client may pause at most
// this long; a slower one is dropped. A browser sends a request at once.
constexpr int kIoTimeoutSeconds = 1;
// The state document is built from a snapshot of the window at most this
// often; the requests in between get the same document.
constexpr auto kStateMaxAge = std::chrono::milliseconds(100);

void LowerThreadPriority() {
  // On Linux the nice value of a thread is its own: the market's threads keep
  // theirs. A failure leaves the thread as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

class LowPriorityPool : public httplib::TaskQueue {
 public:
  explicit LowPriorityPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~LowPriorityPool() override { shutdown(); }
  LowPriorityPool(const LowPriorityPool&) = delete;
  LowPriorityPool& operator=(const LowPriorityPool&) = delete;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }
  // Runs the jobs still queued (each closes its connection), then ends.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    LowerThreadPriority();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

struct LivePage::Server {
  const Window& window;
  std::string token;
  std::string tokenFile;
  int port = 0;
  std::atomic<bool> exitRequested{false};
  std::atomic<bool> listenEnded{false};
  httplib::Server http;
  std::thread thread;

  Server(const Window& w, std::string t) : window(w), token(std::move(t)) {}

  void Route();
  void Bind(int wanted);
  void HandleExit(const httplib::Request& req, httplib::Response& res);
  std::string StateDocument();

  std::mutex stateMutex;
  std::string state;  // the last state document
  std::optional<std::chrono::steady_clock::time_point> stateMadeAt;
  bool stateShowsExit = false;
};

std::string LivePage::Server::StateDocument() {
  const bool exit = exitRequested.load();
  std::lock_guard lock(stateMutex);
  const auto now = std::chrono::steady_clock::now();
  if (!stateMadeAt || now - *stateMadeAt >= kStateMaxAge || exit != stateShowsExit) {
    state = StateJson(window.TakeSnapshot(), window.TakeRunInfo(), exit);
    stateMadeAt = now;
    stateShowsExit = exit;
  }
  return state;
}

void LivePage::Server::Route() {
  http.new_task_queue = [] { return new LowPriorityPool(kWorkers); };
  http.set_socket_options(ListenSocketOptions);
  // A short keep-alive lets the server stop soon after the run ends.
  http.set_keep_alive_timeout(1);
  http.set_read_timeout(kIoTimeoutSeconds);
  http.set_write_timeout(kIoTimeoutSeconds);
  http.set_payload_max_length(4096);
  http.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  });

  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Two Host headers make the request's target ambiguous (RFC 7230, 5.4).
    if (req.get_header_value_count("Host") > 1) {
      Refuse(res, 400, "more than one Host header");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!LoopbackHost(req.get_header_value("Host"))) {
      Refuse(res, 403, "this server answers only to 127.0.0.1 and localhost");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.Get("/(?:index\\.html)?", [](const httplib::Request&, httplib::Response& res) {
    const Asset* page = FindAsset("/");
    res.set_content(page->body.data(), page->body.size(), std::string(page->contentType).c_str());
  });
  http.Get("/assets/[A-Za-z0-9._-]+", [](const httplib::Request& req, httplib::Response& res) {
    const Asset* asset = FindAsset(req.path);
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("not found", kText);
      return;
    }
    res.set_content(asset->body.data(), asset->body.size(),
                    std::string(asset->contentType).c_str());
  });
  http.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StateDocument(), kJson);
  });
  // The body is never read (the token comes in a header or the address),
  // so a POST without a body, as curl -X POST sends it, is taken too.
  http.Post("/api/exit", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader&) { HandleExit(req, res); });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(std::to_string(res.status), kText);
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) { Refuse(res, 500, "internal error"); });
}

void LivePage::Server::HandleExit(const httplib::Request& req, httplib::Response& res) {
  std::string given = req.get_header_value("X-Kestrin-Token");
  if (given.empty()) given = req.get_param_value("token");
  if (!TokensEqual(given, token)) {
    Refuse(res, 403, "Exit refused: the request does not carry this run's token");
    return;
  }
  // What the Exit button does: the program's exit check sees the request and
  // the run stops in order at the end of the current generation.
  exitRequested.store(true);
  res.set_content("{\"exit\":true}", kJson);
}

void LivePage::Server::Bind(int wanted) {
  if (wanted == 0) {
    port = http.bind_to_any_port(kLoopback);
  } else if (http.bind_to_port(kLoopback, wanted)) {
    port = wanted;
  } else {
    port = -1;
  }
  if (port <= 0) {
    throw IoError("live page: cannot listen on " + std::string(kLoopback) + ":" +
                  std::to_string(wanted) + " (is the port in use?)");
  }
}

LivePage::LivePage(std::unique_ptr<Server> server) : server_(std::move(server)) {}

std::unique_ptr<LivePage> LivePage::Start(int port, const std::string& tokenFile,
                                          const Window& window) {
  if (port < kPorts.lo || port > kPorts.hi) {
    throw ConfigError("live page: the port must be 1 to " +
                      std::to_string(static_cast<int>(kPorts.hi)) +
                      " (0 leaves the page off), found " + std::to_string(port));
  }
  auto server = std::make_unique<Server>(window, MakeToken());
  server->Route();
  server->Bind(port);
  WriteTokenFile(tokenFile, server->token);
  server->tokenFile = tokenFile;
  Server* s = server.get();
  s->thread = std::thread([s] {
    LowerThreadPriority();
    s->http.listen_after_bind();
    s->listenEnded.store(true);
  });
  // stop() is only heard by a server that has begun to listen.
  while (!s->http.is_running() && !s->listenEnded.load()) SleepMilliseconds(1);
  return std::unique_ptr<LivePage>(new LivePage(std::move(server)));
}

LivePage::~LivePage() {
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
  if (!server_->tokenFile.empty()) std::remove(server_->tokenFile.c_str());
}

std::string LivePage::Address() const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(server_->port) +
         "/?token=" + server_->token;
}

int LivePage::Port() const { return server_->port; }

const std::string& LivePage::Token() const { return server_->token; }

bool LivePage::ExitRequested() const { return server_->exitRequested.load(); }

int ReadPagePort(const std::string& iniPath) {
  const std::string text = ReadIniString("Window", "Port", iniPath);
  return text.empty() ? 0 : ToInteger(text, "Port", iniPath);
}

std::unique_ptr<LivePage> StartConfiguredPage(const std::string& iniPath,
                                              const std::string& tokenFile, const Window& window,
                                              std::FILE* console, bool showToken) {
  const int port = ReadPagePort(iniPath);
  if (port == 0) return nullptr;
  if (port < kPorts.lo || port > kPorts.hi) {
    throw ConfigError(iniPath + ": key Port: the port must be 1 to " +
                      std::to_string(static_cast<int>(kPorts.hi)) +
                      " (0 or empty leaves the page off), found " + std::to_string(port));
  }
  std::unique_ptr<LivePage> page;
  try {
    page = LivePage::Start(port, tokenFile, window);
  } catch (const IoError& error) {
    ShowError(std::string(error.what()) + "; the run goes on without its page");
    return nullptr;
  }
  if (console != nullptr) {
    const std::string address = page->Address();
    const std::string line = showToken ? "Live page: " + address + "\n"
                                       : "Live page: " + address.substr(0, address.find('?')) +
                                             " (the Exit button needs ?token= and the token in " +
                                             tokenFile + ")\n";
    std::fputs(line.c_str(), console);
    std::fflush(console);
  }
  return page;
}

}  // namespace kestrin::window

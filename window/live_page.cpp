#include "window/live_page.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "common/convert.h"
#include "common/errors.h"
#include "common/ini.h"
#include "common/platform.h"
#include "protocol/schema.h"
#include "window/assets.h"
#include "window/http_server.h"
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

// The state document is made from a snapshot of the window at most this
// often; the requests in between get the same document.
constexpr auto kStateMaxAge = std::chrono::milliseconds(100);

// A browser sends its request at once and takes the answer at once; 2 s is
// far more than a loaded machine needs, and short enough that clients which
// trickle their bytes give their place up soon.
constexpr HttpServer::Limits kLimits{std::chrono::milliseconds(2000), 256, 8192, 4096};

HttpHeaders CommonHeaders() {
  return {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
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

HttpAnswer Refusal(int status, const std::string& message) {
  return {status, kJson, "{\"error\":" + JsonString(message) + "}"};
}

HttpAnswer NotFound() { return {404, kText, "not found"}; }

HttpAnswer AssetAnswer(const Asset& asset) {
  return {200, std::string(asset.contentType), std::string(asset.body)};
}

// An asset's name: letters, digits, '.', '_' and '-'.
bool AssetName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

struct LivePage::Server {
  Server(const Window& w, std::string t) : window(w), token(std::move(t)) {}

  HttpAnswer Answer(const HttpRequest& request);
  HttpAnswer Exit(const HttpRequest& request);
  HttpAnswer State();
  void Publish(bool now);

  const Window& window;
  const std::string token;
  std::string tokenFile;
  std::atomic<bool> exitRequested{false};

  // The latest state document without its tail (StateJsonHead). The window's
  // thread replaces it only when it gets the lock at once; the server holds
  // the lock just to copy the pointer.
  std::mutex publishedMutex;
  std::shared_ptr<const std::string> published;
  // The window's thread's own: the document not yet handed over, and when
  // the last one was made.
  std::shared_ptr<const std::string> pending;
  std::optional<std::chrono::steady_clock::time_point> madeAt;

  std::optional<HttpServer> http;  // last: stopped before the rest goes
};

void LivePage::Server::Publish(bool now) {
  const auto clock = std::chrono::steady_clock::now();
  if (!pending && (now || !madeAt || clock - *madeAt >= kStateMaxAge)) {
    pending = std::make_shared<const std::string>(
        StateJsonHead(window.TakeSnapshot(), window.TakeRunInfo()));
    madeAt = clock;
  }
  if (!pending) return;
  std::unique_lock lock(publishedMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  published.swap(pending);
  lock.unlock();
  pending.reset();  // the older document, unless the server still sends it
}

HttpAnswer LivePage::Server::State() {
  std::shared_ptr<const std::string> head;
  {
    std::lock_guard lock(publishedMutex);
    head = published;
  }
  HttpAnswer answer{200, kJson, *head};
  answer.body += StateJsonTail(exitRequested.load());
  return answer;
}

HttpAnswer LivePage::Server::Answer(const HttpRequest& request) {
  // Two Host headers make the request's target ambiguous (RFC 7230, 5.4).
  if (request.HeaderCount("Host") > 1) return Refusal(400, "more than one Host header");
  if (!LoopbackHost(request.Header("Host"))) {
    return Refusal(403, "this server answers only to 127.0.0.1 and localhost");
  }
  const std::string& path = request.path;
  if (request.method == "POST") return path == "/api/exit" ? Exit(request) : NotFound();
  if (request.method != "GET") return NotFound();
  if (path == "/" || path == "/index.html") return AssetAnswer(*FindAsset("/"));
  if (path == "/api/state") return State();
  constexpr std::string_view kAssets = "/assets/";
  if (path.rfind(kAssets, 0) == 0 && AssetName(std::string_view(path).substr(kAssets.size()))) {
    const Asset* asset = FindAsset(path);
    if (asset != nullptr) return AssetAnswer(*asset);
  }
  return NotFound();
}

// The body is never read (the token comes in a header or the address), so a
// POST without a body, as curl -X POST sends it, is taken too.
HttpAnswer LivePage::Server::Exit(const HttpRequest& request) {
  std::string given = request.Header("X-Kestrin-Token");
  if (given.empty()) given = request.Parameter("token");
  if (!TokensEqual(given, token)) {
    return Refusal(403, "Exit refused: the request does not carry this run's token");
  }
  // What the Exit button does: the program's exit check sees the request and
  // the run stops in order at the end of the current generation.
  exitRequested.store(true);
  return {200, kJson, "{\"exit\":true}"};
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
  server->Publish(true);
  Server* s = server.get();
  server->http.emplace(port, kLimits, CommonHeaders(),
                       [s](const HttpRequest& request) { return s->Answer(request); });
  WriteTokenFile(tokenFile, server->token);
  server->tokenFile = tokenFile;
  return std::unique_ptr<LivePage>(new LivePage(std::move(server)));
}

LivePage::~LivePage() {
  server_->http.reset();
  if (!server_->tokenFile.empty()) std::remove(server_->tokenFile.c_str());
}

std::string LivePage::Address() const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(Port()) +
         "/?token=" + server_->token;
}

int LivePage::Port() const { return server_->http->Port(); }

const std::string& LivePage::Token() const { return server_->token; }

bool LivePage::ExitRequested() const { return server_->exitRequested.load(); }

void LivePage::Publish() { server_->Publish(false); }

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

// The market's window as a live page: a small HTTP server on 127.0.0.1 that
// serves the page (bundled into the program) and the window's state, and
// takes the Exit action from a holder of the run's token.
//
// The server runs in a thread of its own and only reads what the run
// publishes, so an open or closed page changes nothing the run writes.
//
//   GET  /             the page
//   GET  /assets/NAME  its scripts, style sheets and the chart library
//   GET  /api/state    the state document (window/page_state.h)
//   POST /api/exit     the Exit button; needs the token, in the header
//                      "X-Kestrin-Token" or as the address's parameter
//                      "token" (curl -X POST 'http://...?token=...');
//                      without it (or with another) the answer is 403
//
// Requests whose Host is not a loopback name are refused (403), so a page of
// another site cannot reach the server through a name that points here; a
// request with two Host headers is a bad request (400).
//
// The server (window/http_server.h) gives every request one deadline of 2 s
// from the wait for it to the end of its answer, keeps at most 256
// connections open and runs at the lowest priority, so slow clients cannot
// take the page from the others and requests never slow the market.
//
// The server never reads the window: the thread that runs the window (the
// market's) publishes a snapshot of it as the state document, at most every
// 100 ms, through Publish, and every /api/state is answered from the latest
// one. Publishing never waits for the server.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "common/window.h"

namespace kestrin::window {

class LivePage {
 public:
  // Starts serving window on 127.0.0.1:port (port 0: a free port the system
  // picks), makes the token and writes it to tokenFile (owner-only).
  // REQUIRES: window outlives the LivePage; Start and Publish are called by
  // the thread that runs the window.
  // Throws ConfigError for a port outside the range of Kestrin.ini [Window]
  // Port (protocol/schema.h) and IoError when the port
  // cannot be bound or the token file cannot be written.
  [[nodiscard]] static std::unique_ptr<LivePage> Start(int port, const std::string& tokenFile,
                                                       const Window& window);

  // Stops the server, waits for its thread and removes the token file.
  ~LivePage();
  LivePage(const LivePage&) = delete;
  LivePage& operator=(const LivePage&) = delete;

  // "http://127.0.0.1:" + port + "/?token=" + token: the address to open.
  [[nodiscard]] std::string Address() const;
  [[nodiscard]] int Port() const;
  [[nodiscard]] const std::string& Token() const;
  // True once an Exit with the right token has been taken.
  [[nodiscard]] bool ExitRequested() const;

  // Called by the thread that runs the window, as often as it likes (the
  // market: at each pump point): when 100 ms have passed since the last
  // document was made, makes one from a snapshot of the window and hands it
  // to the server. When the server is taking the last document at that
  // moment, the new one is handed over at a later call instead of waiting.
  // Start publishes the first document.
  void Publish();

 private:
  struct Server;
  explicit LivePage(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};

// The key Port of section Window of the settings file at iniPath; 0 (the
// page stays off) when the file, the section or the key is missing or the
// value is empty. Throws ConversionError when the value is not an integer.
[[nodiscard]] int ReadPagePort(const std::string& iniPath);

// Starts the page that the settings file at iniPath turns on, serving
// window, with its token in tokenFile, and prints on console how to open
// it: the whole address when showToken (a terminal); otherwise (a log file,
// which others may be able to read) the address without the token and the
// file that holds it.
// Returns nullptr when the page is off, and when it cannot start: the reason
// then goes to standard error and the run goes on without its page.
// Throws ConversionError or ConfigError for a Port that is no port number.
[[nodiscard]] std::unique_ptr<LivePage> StartConfiguredPage(const std::string& iniPath,
                                                            const std::string& tokenFile,
                                                            const Window& window,
                                                            std::FILE* console, bool showToken);

}  // namespace kestrin::window

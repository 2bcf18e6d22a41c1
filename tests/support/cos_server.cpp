/*
 * Runs the Python COS test server as a child process and lets tests point a client at it, fill it
 * with objects and make it fail on demand. The constructor starts the child and waits for its
 * port; the destructor ends and reaps it. Tests then work along two paths: files in the shared
 * directory dir_ (objects, logs, port) are read or written directly, while faults, seeding and
 * listings go as HTTP requests through control(). The proxy URL, the client environment and
 * control() all depend on port_, so they are of use only after a successful start. Problems here
 * are reported as test failures without throwing, and the caller then gets an empty result.
 */
#include "support/cos_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"

#ifndef OSTREL_COS_SERVER_SCRIPT
#error "OSTREL_COS_SERVER_SCRIPT must name tests/cos_server/cos_server.py"
#endif

namespace ostrel::testing {
namespace {

// An absolute path, because execv does not search the PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Returns "TestSecret" followed by 24 random letters and digits, 34 characters in all.
std::string randomKey() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // Both bounds are inclusive and sizeof counts the closing NUL: 62 characters give a size of 63,
  // so the last index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string key = "TestSecret";
  for (int i = 0; i < 24; ++i) key.push_back(kChars[pick(rd)]);
  return key;
}

// A file that cannot be opened reads as "", the same as an empty one; start() relies on this while
// it polls for a port file that is not there yet.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The store's file name of a key: every byte but letters, digits and "-_."
// as %XX, and a leading "." too (tests/cos_server/store.py).
std::string encodeKey(const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // The result holds no "/", so any key becomes one flat file name: "backup/a b" gives
    // "backup%2Fa%20b", and ".x" gives "%2Ex".
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && i > 0);
    if (safe) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Undoes percent-encoding; a "%" with fewer than two characters after it is copied as it stands. A
// "+" is not turned into a space.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Keeps empty fields, so positions stay fixed: "a\t\tb" gives "a", "", "b", and an empty line
// gives one empty field.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // Without a further tab, tab is npos and the length is far too large; substr cuts it to the
    // rest of the line.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

}  // namespace

// For query values and for keys sent one per line. Unlike encodeKey it leaves "~" and a leading
// "." alone, so its result is not the store's file name for every key.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits, then the low four: "/" is 0x2F, so the digits are kHex[2] and
      // kHex[15], "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- ScopedEnv --------------------------------------------------------------

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& set,
                     const std::vector<std::string>& unset) {
  auto save = [&](const std::string& name) {
    // Only the first value seen is kept. For a name in both lists the second call would otherwise
    // record it as unset and lose the value to restore.
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    // nullopt means the variable did not exist, which the destructor must tell apart from one set
    // to the empty string.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  };
  // Unsetting comes first, so a name in both lists ends up set.
  for (const auto& name : unset) {
    save(name);
    ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : set) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::move(other.saved_)) {
  // A moved-from map need not be empty; clearing it makes sure that only the new owner restores
  // the environment.
  other.saved_.clear();
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// ---- CosServer: process -----------------------------------------------------

CosServer::CosServer(CosServerOptions options) : options_(std::move(options)) {
  // The chosen key is stored back in options_, because start() hands it to the server and config()
  // to the client, and the two must agree.
  if (options_.secretKey.empty()) options_.secretKey = randomKey();
  start();
}

CosServer::~CosServer() { stop(); }

// Starts the child and returns once the port file has content, with port_ set. If the child ends
// early or 20 seconds pass, the test fails with the server's log in the message.
void CosServer::start() {
  const std::string logPath = dir_ / "server.log";
  std::vector<std::string> args = {
      kPython,         "-B",          OSTREL_COS_SERVER_SCRIPT, "--data-dir",
      dir_.path(),     "--bucket",    options_.bucket,          "--region",
      options_.region, "--secret-id", options_.secretId};
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until execv has used
  // them. The null pointer marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devnull = ::open("/dev/null", O_RDONLY);
    // The child leaves with _exit, so that it does not run the exit handlers or flush the stdio
    // buffers copied from the test process.
    if (log < 0 || devnull < 0) _exit(127);
    dup2(devnull, 0);
    // Output and errors share one log, so a Python start-up error also shows up in the failure
    // message below.
    dup2(log, 1);
    dup2(log, 2);
    // The key goes by environment so that it does not show in the process list.
    ::setenv("COS_TEST_SECRET_KEY", options_.secretKey.c_str(), 1);
    // The server must not be shifted by a faketime the test itself runs under.
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("FAKETIME");
    execv(argv[0], argv.data());
    // Reached only when execv fails; the parent notices the ended child in its polling loop.
    _exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed for the COS test server";
    return;
  }
  const std::string portFile = dir_ / "server.port";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readWhole(portFile);
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      return;
    }
    int status = 0;
    // Notices a child that has already ended, so a failed start need not use up the 20 seconds.
    // This call also reaps it, and pid_ becomes -1 so that stop() does not signal an ID that may
    // be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the COS test server did not start:\n" << readWhole(logPath);
  // Ends a child that is still running after the deadline; does nothing if the loop has already
  // reaped it.
  stop();
}

// Asks with SIGTERM, polls for about 2 seconds (200 times 10 ms), then uses SIGKILL. Either way
// the child is reaped and pid_ is -1, so a second call does nothing.
void CosServer::stop() {
  // kill() takes 0 and negative IDs as process groups or as every process it may signal, so they
  // must not get through.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // Waiting without WNOHANG is fine here, as SIGKILL cannot be caught or ignored.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string CosServer::serverLog() const { return readWhole(dir_ / "server.log"); }

// ---- environment and configuration ------------------------------------------

std::string CosServer::proxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The bucket's public host name. It is not the address of the test server, which clients reach
// through the proxy URL.
std::string CosServer::host() const {
  return options_.bucket + ".cos." + options_.region + ".myqcloud.com";
}

// Credentials, bucket and region are those the server was started with; the prefix and the days to
// keep are fixed values that tests may change in their copy.
Config CosServer::config() const {
  Config cfg;
  cfg.Cos.SecretID = options_.secretId;
  cfg.Cos.SecretKey = options_.secretKey;
  cfg.Cos.Bucket = options_.bucket;
  cfg.Cos.Region = options_.region;
  cfg.Cos.Prefix = "backup/";
  cfg.Cos.KeepDays = 7;
  return cfg;
}

// Sends HTTPS requests through the server as their proxy, with the file from caFile() as the
// certificates to trust.
std::map<std::string, std::string> CosServer::env() const {
  return {{"HTTPS_PROXY", proxyUrl()}, {"SSL_CERT_FILE", caFile()}};
}

// Inherited values of these could choose another proxy, bypass the proxy for some hosts or name
// other certificates, and so compete with env().
std::vector<std::string> CosServer::envToUnset() {
  return {"https_proxy", "http_proxy", "HTTP_PROXY",   "all_proxy",     "ALL_PROXY",
          "no_proxy",    "NO_PROXY",   "SSL_CERT_DIR", "CURL_CA_BUNDLE"};
}

// Adds to the lists in options; an entry of the same name in options.env is overwritten.
void CosServer::applyTo(ProcessOptions& options) const {
  for (const auto& name : envToUnset()) options.unsetEnv.push_back(name);
  for (const auto& [name, value] : env()) options.env[name] = value;
}

// The settings last as long as the returned object, so the caller must keep it; a discarded result
// restores the old environment at once.
ScopedEnv CosServer::useInProcess() const { return ScopedEnv(env(), envToUnset()); }

// ---- objects ----------------------------------------------------------------

std::string CosServer::objectPath(const std::string& key) const {
  return dir_ / ("objects/" + encodeKey(key));
}

// Reads the stored file without a request, so nothing is added to the request log by it. nullopt
// means the file cannot be opened; an empty object gives "".
std::optional<std::string> CosServer::readObject(const std::string& key) const {
  std::ifstream in(objectPath(key), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool CosServer::hasObject(const std::string& key) const { return pathExists(objectPath(key)); }

// Asks the server for the keys, which come one per line in percent-encoding. A failed control
// request gives an empty list besides the test failure.
std::vector<std::string> CosServer::keys() const {
  std::vector<std::string> out;
  std::string listing = control("/control/list-keys");
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(percentDecode(line));
  }
  return out;
}

// Writes the content under a temporary name and renames it into place, so that a reader sees the
// old object or the whole new one, but no half-written file. An existing object is replaced.
void CosServer::putObject(const std::string& key, std::string_view content) const {
  // Gives each call its own temporary name, also when several threads store objects at once.
  static std::atomic<int> counter{0};
  const std::string tmp = dir_ / ("incoming/fixture-" + std::to_string(++counter) + ".tmp");
  writeTextFile(tmp, content);
  if (::rename(tmp.c_str(), objectPath(key).c_str()) != 0) {
    ADD_FAILURE() << "cannot store object " << key;
  }
}

void CosServer::seedKeys(const std::vector<std::string>& keys, std::string_view content) const {
  std::string body;
  // Encoding turns a line break inside a key into "%0A", so the "\n" added here is the only
  // separator. All keys go in one request and share the same content.
  for (const auto& k : keys) body += percentEncode(k) + "\n";
  control("/control/seed?content=" + percentEncode(content), body);
}

// ---- controls ---------------------------------------------------------------

void CosServer::failNext(const std::string& method, int count, int status,
                         const std::string& key) const {
  // The key parameter is left out when no key is given, as in stallNext. A key must be encoded, or
  // an "&" in it would start a new parameter.
  control("/control/fault?kind=error&method=" + method + "&count=" + std::to_string(count) +
          "&status=" + std::to_string(status) +
          (key.empty() ? std::string() : "&key=" + percentEncode(key)));
}

void CosServer::failPartNext(int partNumber, int count, int status) const {
  control("/control/fault?kind=error&method=PUT&part=" + std::to_string(partNumber) +
          "&count=" + std::to_string(count) + "&status=" + std::to_string(status));
}

void CosServer::damageNext(const std::string& method, int count,
                           std::optional<int> partNumber) const {
  std::string q = "/control/fault?kind=damage&method=" + method + "&count=" + std::to_string(count);
  // Only a missing part number leaves the parameter out; the value itself is not checked.
  if (partNumber) q += "&part=" + std::to_string(*partNumber);
  control(q);
}

void CosServer::setMaxSinglePut(int64_t bytes) const {
  control("/control/max-put?bytes=" + std::to_string(bytes));
}

std::vector<std::string> CosServer::multipartUploads() const {
  std::vector<std::string> out;
  std::istringstream in(control("/control/uploads"));
  for (std::string line; std::getline(in, line);) {
    // Keeps the text before the first tab, which is the key; with no tab the whole line is taken.
    if (!line.empty()) out.push_back(percentDecode(line.substr(0, line.find('\t'))));
  }
  return out;
}

void CosServer::resetNext(const std::string& method, int count,
                          std::optional<int64_t> afterBytes) const {
  std::string q = "/control/fault?kind=reset&method=" + method + "&count=" + std::to_string(count);
  // An offset of 0 is still sent as "after=0", which is not the same request as one without an
  // offset.
  if (afterBytes) q += "&after=" + std::to_string(*afterBytes);
  control(q);
}

// The same reset fault as resetNext sends, limited to GET requests for one key and with the offset
// required.
void CosServer::dropGetNext(const std::string& key, int64_t afterBytes, int count) const {
  control("/control/fault?kind=reset&method=GET&key=" + percentEncode(key) +
          "&after=" + std::to_string(afterBytes) + "&count=" + std::to_string(count));
}

void CosServer::damageGetNext(const std::string& key, int count) const {
  control("/control/fault?kind=damage&method=GET&key=" + percentEncode(key) +
          "&count=" + std::to_string(count));
}

void CosServer::damageStored(const std::string& key) const {
  control("/control/damage-stored?key=" + percentEncode(key));
}

void CosServer::delayGetNext(const std::string& key, absl::Duration delay, int count) const {
  // The delay goes as seconds with six decimals: 250 ms becomes "seconds=0.250000".
  control("/control/fault?kind=delay&method=GET&key=" + percentEncode(key) +
          "&count=" + std::to_string(count) +
          "&seconds=" + std::to_string(absl::ToDoubleSeconds(delay)));
}

void CosServer::delayHeadersNext(const std::string& method, absl::Duration delay, int count,
                                 const std::string& withParam) const {
  control("/control/fault?kind=delay&method=" + method + "&count=" + std::to_string(count) +
          "&seconds=" + std::to_string(absl::ToDoubleSeconds(delay)) +
          (withParam.empty() ? "" : "&param=" + percentEncode(withParam)));
}

void CosServer::stallNext(const std::string& method, int count, int64_t afterBytes,
                          const std::string& key) const {
  control("/control/fault?kind=stall&method=" + method + "&count=" + std::to_string(count) +
          "&after=" + std::to_string(afterBytes) +
          (key.empty() ? std::string() : "&key=" + percentEncode(key)));
}

void CosServer::closeNext(const std::string& method, int count,
                          const std::string& withParam) const {
  control("/control/fault?kind=close&method=" + method + "&count=" + std::to_string(count) +
          (withParam.empty() ? "" : "&param=" + percentEncode(withParam)));
}

void CosServer::failListingPage(int page, int status) const {
  control("/control/fail-listing?page=" + std::to_string(page) +
          "&status=" + std::to_string(status));
}

void CosServer::setLatency(absl::Duration perRequest) const {
  // Whole milliseconds only, cut towards zero: 1.5 ms is sent as 1, and anything below 1 ms as 0.
  control("/control/latency?ms=" + std::to_string(absl::ToInt64Milliseconds(perRequest)));
}

void CosServer::omitNextMarker(bool on) const {
  control(std::string("/control/omit-next-marker?on=") + (on ? "1" : "0"));
}

void CosServer::clearControls() const { control("/control/clear"); }

std::vector<CosRequestRecord> CosServer::requests() const {
  // Requests still being handled are waited for (a little), so that a request
  // whose answer the test has seen is in the log.
  control("/control/settle?timeout=3");
  std::vector<CosRequestRecord> out;
  std::istringstream in(readWhole(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) {
    auto f = splitTabs(line);
    // Lines with fewer than five fields are skipped. With five or six the record is kept, but its
    // two times are not filled in from the log.
    if (f.size() < 5) continue;
    CosRequestRecord r{f[0], std::atoi(f[1].c_str()), percentDecode(f[2]), f[3], f[4]};
    if (f.size() >= 7) {
      r.startedNs = std::atoll(f[5].c_str());
      r.endedNs = std::atoll(f[6].c_str());
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<PingRecord> CosServer::pings() const {
  // As in requests(), lets running requests finish before the log is read.
  control("/control/settle?timeout=3");
  std::vector<PingRecord> out;
  std::istringstream in(readWhole(dir_ / "pings.log"));
  for (std::string line; std::getline(in, line);) {
    auto f = splitTabs(line);
    if (f.size() < 3) continue;
    out.push_back(PingRecord{f[0], percentDecode(f[1]), percentDecode(f[2])});
  }
  return out;
}

// Filters the full log, so the order of the log is kept; the method must match exactly, including
// case.
std::vector<CosRequestRecord> CosServer::requests(const std::string& method) const {
  auto all = requests();
  std::erase_if(all, [&](const CosRequestRecord& r) { return r.method != method; });
  return all;
}

// One plain HTTP request to the server's control endpoint, over a socket of
// its own (no proxy, no TLS). Fails the test when it does not answer 200.
std::string CosServer::control(const std::string& pathAndQuery, const std::string& body) const {
  if (!ok()) {
    ADD_FAILURE() << "the COS test server is not running";
    return "";
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "cannot reach the COS test server's control endpoint";
    return "";
  }
  // "Connection: close" makes the server end the connection after its answer, so the end of the
  // stream marks the end of the body below.
  std::string request = "POST " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  // One write may take only part of the request, so the loop goes on from the offset reached.
  // After an error it stops, and the check of the answer decides.
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::write(fd, request.data() + off, request.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto headerEnd = answer.find("\r\n\r\n");
  // rfind with position 0 tests only the start of the answer. The blank line must be there too, as
  // it shows that the headers arrived whole.
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || headerEnd == std::string::npos) {
    ADD_FAILURE() << "control " << pathAndQuery << " failed: " << answer.substr(0, 300);
    return "";
  }
  // Skips the four characters of the blank line that ends the headers.
  return answer.substr(headerEnd + 4);
}

}  // namespace ostrel::testing

/*
 * Gives tests a private network by driving the `ip`, dnsmasq and openssl commands and by running
 * the test database and the monitor as child processes. A NetNamespace comes first: the servers
 * take their start options through inside(), which puts them in the namespace, and the test's own
 * sockets get there through run(). Programs find the name server through a resolv.conf in
 * /etc/netns, so the DnsServer must exist before whatever resolves names is started. That
 * directory and /var/run/netns are shared with other test processes, hence a file lock, a marker
 * file and names that carry the pid.
 */
#include "netns.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Names are this prefix, the pid, "-" and a suffix. sweepStaleNamespaces reads the pid from right
// behind the prefix, so the two must change together.
const std::string kNamePrefix = "vornmon-ns-";
const fs::path kEtcNetns = "/etc/netns";
// Left in /etc/netns when these tests made it, so that the last of them to finish removes it.
const fs::path kEtcNetnsMarker = kEtcNetns / ".made-by-vorn-monitor-tests";
// `ip netns add` keeps one entry per namespace here. The sweep lists them, enterOnThisThread opens
// them, and the directory itself serves as the lock file.
const fs::path kNetnsMounts = "/var/run/netns";

std::optional<std::string> findProgram(const std::string& program) {
  // Root's search path normally has the sbin directories, but a CI runner's may not.
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // With PATH unset this starts with ':', which yields an empty first entry; the loop skips empty
  // entries.
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. A failed open also leaves the stream in a failed state, so the one
// check after the write covers both.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Tries the loopback of the calling thread's network namespace, so a server inside a NetNamespace
// is reached only when this is called through run().
bool tcpConnects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Asks first and forces after 20 s, so it can take about 30 s. A process that has already ended is
// left alone, which makes a second call harmless.
void stopProcess(ChildProcess& p) {
  if (!p.running()) return;
  p.signal(SIGTERM);
  if (!p.waitExit(20s)) {
    p.signal(SIGKILL);
    p.waitExit(10s);
  }
}

// Test processes running in parallel take turns making and removing /etc/netns. (`ip netns add`
// and `del` lock /var/run/netns themselves while they work: never call them holding this.)
class NetnsDirLock {
 public:
  NetnsDirLock() {
    mkdir(kNetnsMounts.c_str(), 0755);
    // The lock belongs to the open file description, which an inherited descriptor would share:
    // without O_CLOEXEC a child program could keep the lock held after this object closed its own.
    fd_ = open(kNetnsMounts.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~NetnsDirLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor twice and release the lock early.
  NetnsDirLock(const NetnsDirLock&) = delete;
  NetnsDirLock& operator=(const NetnsDirLock&) = delete;

 private:
  int fd_ = -1;
};

// Ends whatever still runs inside the namespace (only this suite's programs can be there), then
// deletes it and its /etc/netns files.
void removeNamespace(const std::string& ip, const std::string& name) {
  // The processes must go before the name does: a network namespace lives on while a process is in
  // it, and once the name is deleted `ip netns pids` can no longer list them.
  auto pids = runCommand(ip, {"netns", "pids", name}, 10s);
  std::stringstream lines(pids.output);
  for (std::string line; std::getline(lines, line);) {
    char* end = nullptr;
    long pid = std::strtol(line.c_str(), &end, 10);
    // The output also holds standard error, so a line may be a message: strtol then consumes
    // nothing and `end` stays at the start. Pids of 1 and below are refused because kill() takes 0
    // and -1 as whole groups of processes and 1 is init.
    if (pid > 1 && end != line.c_str() && pid != getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  runCommand(ip, {"netns", "del", name}, 10s);
  NetnsDirLock lock;
  std::error_code ec;
  fs::remove_all(kEtcNetns / name, ec);
  // The marker says that the tests made /etc/netns, and a count of 1 says that only the marker is
  // left. With another namespace's directory present the count is at least 2 and everything stays;
  // without the marker the directory belongs to the machine.
  if (fs::exists(kEtcNetnsMarker, ec) &&
      std::distance(fs::directory_iterator(kEtcNetns, ec), fs::directory_iterator()) == 1) {
    // The marker goes first, because fs::remove deletes only an empty directory.
    fs::remove(kEtcNetnsMarker, ec);
    fs::remove(kEtcNetns, ec);
  }
}

// A test run that was killed (a time-out, Ctrl-C) cannot clean up: its namespaces carry its pid,
// and the next run removes those whose process is gone.
void sweepStaleNamespaces(const std::string& ip) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsMounts, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kNamePrefix)) continue;
    // strtol stops at the dash after the pid: "vornmon-ns-4711-0" and "vornmon-ns-4711-probe" both
    // give 4711.
    long pid = std::strtol(name.c_str() + kNamePrefix.size(), nullptr, 10);
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; another error,
    // such as EPERM, means that it is there. A pid since taken by another process keeps the
    // namespace for a later sweep.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    removeNamespace(ip, name);
  }
}

}  // namespace

std::string requireProgram(const std::string& program) {
  if (auto found = findProgram(program)) return *found;
  throw std::runtime_error("the program '" + program +
                           "' is not installed; run scripts/setup.sh (it installs dnsmasq-base, "
                           "iproute2 and openssl)");
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::seconds timeout) {
  // Declared before the process so that it is destroyed after it. Standard error goes to a file in
  // here, so only standard output has a pipe that needs draining.
  TempDir dir;
  ChildProcess p({.program = program, .args = args, .stderrPath = dir.path() + "/stderr"});
  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Read standard output to its end so that a talkative program never blocks on a full pipe.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = p.readStdoutLine(left);
    if (!line) break;
    result.output += *line + "\n";
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A program may close its output and still run: it gets what remains of the same deadline, never
  // a negative wait.
  auto code = p.waitExit(std::max(left, std::chrono::milliseconds(0)));
  // The result of the wait after SIGKILL is not stored in `code`, so a time-out is reported as
  // -1000 and not as -9.
  if (!code) {
    p.signal(SIGKILL);
    p.waitExit(10s);
  }
  result.exitCode = code.value_or(-1000);
  result.output += p.stderrText();
  return result;
}

std::optional<std::string> netnsUnavailableReason() {
  // Probed once per process, at the first call; later calls return the stored answer.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (geteuid() != 0) {
      return "network namespaces need root (this test runs as uid " + std::to_string(geteuid()) +
             ")";
    }
    auto ip = findProgram("ip");
    if (!ip) return std::nullopt;  // a missing package, not a limit of the machine: the test fails
    // The pid in the name lets a later run sweep the probe if this one is killed, and "probe"
    // cannot collide with the numbers that NetNamespace appends.
    const std::string probe = kNamePrefix + std::to_string(getpid()) + "-probe";
    // Only a refusal (an exit status with its message) skips; a probe that hangs or dies is a
    // fault of its own, and the namespace the test then makes fails with the details.
    auto added = runCommand(*ip, {"netns", "add", probe}, 20s);
    if (added.exitCode > 0) return "`ip netns add` is refused here: " + added.output;
    if (added.exitCode != 0) return std::nullopt;
    auto entered = runCommand(*ip, {"netns", "exec", probe, *ip, "link", "set", "lo", "up"}, 20s);
    // Deleted before the result is judged, so that a refusal leaves no probe behind.
    runCommand(*ip, {"netns", "del", probe}, 20s);
    if (entered.exitCode > 0) return "`ip netns exec` is refused here: " + entered.output;
    return std::nullopt;
  }();
  return reason;
}

// The sweep runs once per process, ahead of its first namespace. The counter keeps names apart
// within the process: pid 4711 makes "vornmon-ns-4711-0", then "vornmon-ns-4711-1".
NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  static std::once_flag swept;
  const std::string ip = requireProgram("ip");
  std::call_once(swept, [&] { sweepStaleNamespaces(ip); });
  name_ = kNamePrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
  auto added = runCommand(ip, {"netns", "add", name_}, 20s);
  if (added.exitCode != 0)
    throw std::runtime_error("ip netns add " + name_ + " failed: " + added.output);
  created_ = true;
  auto up = runCommand(ip, {"-n", name_, "link", "set", "lo", "up"}, 20s);
  if (up.exitCode != 0) {
    // A constructor that throws gets no destructor call, so the namespace has to be removed here.
    removeNamespace(ip, name_);
    created_ = false;
    throw std::runtime_error("cannot bring up the loopback of " + name_ + ": " + up.output);
  }
}

NetNamespace::~NetNamespace() {
  if (created_) {
    // findProgram rather than requireProgram: a missing `ip` skips the removal instead of throwing
    // out of a destructor.
    if (auto ip = findProgram("ip")) removeNamespace(*ip, name_);
  }
}

// The lock covers everything from the check to the last write; otherwise another test process
// could remove /etc/netns in between. Call this before starting the programs that need the file,
// since `ip netns exec` binds what it finds at that moment.
void NetNamespace::writeEtcFile(const std::string& file, const std::string& content) const {
  NetnsDirLock lock;
  std::error_code ec;
  if (!fs::exists(kEtcNetns, ec)) {
    // An error here is not checked on its own: writing the marker into the missing directory then
    // throws.
    fs::create_directories(kEtcNetns, ec);
    writeFile(kEtcNetnsMarker, "");
  }
  const fs::path dir = kEtcNetns / name_;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
  writeFile(dir / file, content);
}

// Turns PROGRAM ARGS into `ip netns exec NAME PROGRAM ARGS`. The old program and arguments are
// copied before they are overwritten, and argv0 is dropped because the process started is now
// `ip`. The other options pass through unchanged.
ChildProcess::Options NetNamespace::inside(ChildProcess::Options options) const {
  std::vector<std::string> args{"netns", "exec", name_, options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.program = requireProgram("ip");
  options.args = std::move(args);
  options.argv0.clear();
  return options;
}

// setns moves only the calling thread, and nothing here moves it back, so run() calls this on a
// thread that ends with the job.
void NetNamespace::enterOnThisThread() const {
  const std::string path = (kNetnsMounts / name_).string();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  int rc = setns(fd, CLONE_NEWNET);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot enter " + name_ + ": " + std::strerror(err));
}

int NetNamespace::freePort() const {
  // The qualified name is needed: a bare freePort() would find this member and not the function of
  // the enclosing namespace.
  return run([] { return testing_support::freePort(); });
}

DnsServer::DnsServer(const NetNamespace& ns, const DnsRecords& records, const std::string& dir) {
  const std::string dnsmasq = requireProgram("dnsmasq");
  // These keep the machine's own set-up out: no configuration file, no upstream servers, no hosts
  // file. The fixed port 53 cannot clash with a resolver on the host or in another test, as each
  // namespace has its own loopback. The log goes to standard error, and so to the file that log()
  // reads.
  std::vector<std::string> args = {
      "--keep-in-foreground",
      "--conf-file=/dev/null",
      "--pid-file=",
      "--user=root",
      "--no-resolv",
      "--no-hosts",
      "--no-poll",
      "--bind-interfaces",
      "--listen-address=127.0.0.1",
      "--port=53",
      "--log-facility=-",
      "--log-queries",
  };
  for (const auto& d : records.authoritativeFor) args.push_back("--local=/" + d + "/");
  // Commas separate the fields, as in
  // "--srv-host=_mongodb._tcp.cluster0.vorn.test,db.vorn.test,27017".
  for (const auto& s : records.srv) {
    args.push_back("--srv-host=" + s.service + "," + s.target + "," + std::to_string(s.port));
  }
  for (const auto& t : records.txt) args.push_back("--txt-record=" + t.name + "," + t.text);
  for (const auto& a : records.addresses) args.push_back("--host-record=" + a.host + "," + a.ipv4);
  ns.writeEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
  fs::create_directories(dir);
  process_ = std::make_unique<ChildProcess>(
      ns.inside({.program = dnsmasq, .args = args, .stderrPath = dir + "/dnsmasq.log"}));
  // It answers on UDP and TCP alike; a TCP connection is the readiness check that needs no query.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The check for a dead process in each round reports a bad option or record at once, with the
  // log, instead of after 20 s.
  while (!ns.run([] { return tcpConnects(53); })) {
    if (!process_->running()) throw std::runtime_error("dnsmasq ended at start: " + log());
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("dnsmasq did not start within 20 s: " + log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

DnsServer::~DnsServer() {
  stop();
}

// The process object is kept, so log() still works after a stop, and the destructor's second stop
// does nothing.
void DnsServer::stop() {
  if (process_) stopProcess(*process_);
}

std::string DnsServer::log() const {
  return process_->stderrText();
}

TestCa::TestCa(const std::string& dir, const std::string& commonName) : dir_(dir) {
  std::string slug;
  // Makes the name fit for a file: "Test CA" gives "Test-CA-ca.pem" and "Test-CA-ca.key". Names
  // that differ only in such characters share their files within one directory.
  for (char c : commonName) slug.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  fs::create_directories(dir);
  files_ = {dir + "/" + slug + "-ca.pem", dir + "/" + slug + "-ca.key"};
  // -x509 makes the certificate self-signed, and -nodes leaves the key unencrypted so that
  // issueServerCert can sign without a passphrase prompt.
  auto r = runCommand(requireProgram("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", files_.keyFile, "-out", files_.certFile, "-days", "2",
                       "-subj", "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (r.exitCode != 0) throw std::runtime_error("openssl could not make the CA: " + r.output);
}

// Works in three steps: a key with a signing request, a file of extensions, then the authority's
// signature over both. The .csr and .ext files stay in the authority's directory beside the
// result.
CertKeyFiles TestCa::issueServerCert(const std::string& commonName,
                                     const std::vector<std::string>& subjectAltNames) const {
  std::string slug;
  for (char c : commonName) slug.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  const std::string base = dir_ + "/" + slug;
  CertKeyFiles out{base + ".pem", base + ".key"};
  const std::string openssl = requireProgram("openssl");
  auto request =
      runCommand(openssl, {"req", "-new", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.keyFile, "-out",
                           base + ".csr", "-subj", "/CN=" + commonName});
  if (request.exitCode != 0)
    throw std::runtime_error("openssl could not make a key: " + request.output);
  std::string sans;
  for (const auto& s : subjectAltNames) sans += (sans.empty() ? "" : ",") + s;
  writeFile(base + ".ext",
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=" +
                sans + "\n");
  std::random_device rd;
  // A random serial keeps one authority's certificates distinct without a serial file. The cast
  // comes before the shift because 32 bits would lose the top 20 of the first draw; the result
  // stays below 2^52.
  const std::string serial = std::to_string((static_cast<uint64_t>(rd()) << 20) | rd());
  auto sign = runCommand(openssl, {"x509", "-req", "-in", base + ".csr", "-CA", files_.certFile,
                                   "-CAkey", files_.keyFile, "-set_serial", serial, "-days", "2",
                                   "-extfile", base + ".ext", "-out", out.certFile});
  if (sign.exitCode != 0) throw std::runtime_error("openssl could not sign: " + sign.output);
  return out;
}

TlsTestDatabase::TlsTestDatabase(const NetNamespace* ns, const CertKeyFiles& server,
                                 const std::string& dir, bool logCommands) {
  fs::create_directories(dir);
  std::vector<std::string> args = {"-addr",     "127.0.0.1:0", "-dir",      dir + "/data",
                                   "-tls-addr", "127.0.0.1:0", "-tls-cert", server.certFile,
                                   "-tls-key",  server.keyFile};
  if (logCommands) args.insert(args.end(), {"-log-level", "debug"});
  ChildProcess::Options o{
      .program = testdbBinary(), .args = args, .stderrPath = dir + "/testdb.log"};
  process_ =
      std::make_unique<ChildProcess>(ns != nullptr ? ns->inside(std::move(o)) : std::move(o));
  // The database prints its plain address first and its TLS address second, and the reads rely on
  // that order. The long wait covers the start; the second line is not waited for when the first
  // is missing.
  auto plain = process_->readStdoutLine(60s);
  auto tls = plain ? process_->readStdoutLine(10s) : std::nullopt;
  const std::string plainPrefix = "mongodb://127.0.0.1:";
  const std::string tlsPrefix = "tls 127.0.0.1:";
  if (!plain || !plain->starts_with(plainPrefix) || !tls || !tls->starts_with(tlsPrefix)) {
    // Stopped by hand, since the destructor does not run when the constructor throws.
    stopProcess(*process_);
    throw std::runtime_error("test database with TLS did not start: " + log());
  }
  uri_ = *plain;
  port_ = std::stoi(plain->substr(plainPrefix.size()));
  tlsPort_ = std::stoi(tls->substr(tlsPrefix.size()));
}

TlsTestDatabase::~TlsTestDatabase() {
  stopProcess(*process_);
}

MonitorRun::MonitorRun(const NetNamespace* ns, const std::string& uri) : ns_(ns) {
  static std::once_flag swept;
  std::call_once(swept, removeStaleDriverSegments);
  // The shell points standard output at a file and replaces itself with the monitor.
  ChildProcess::Options o{.program = "/bin/sh",
                          .args = {"-c", "exec \"$@\" >\"$0\"", dir_.path() + "/monitor.out"},
                          .env = {{"MONGODB_URI", uri}},
                          .stderrPath = dir_.path() + "/monitor.log"};
  for (auto& word : monitorCommand()) o.args.push_back(std::move(word));
  o.args.insert(o.args.end(), {"-addr", "127.0.0.1:0", "-open=false"});
  process_ =
      std::make_unique<ChildProcess>(ns != nullptr ? ns->inside(std::move(o)) : std::move(o));
}

int MonitorRun::port() const {
  // 0 stands for "not known yet", so the log is read again at each call until the port is found,
  // and not after that.
  if (port_ == 0) port_ = portOfStartupLine(stderrText());
  return port_;
}

bool MonitorRun::waitReady(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) return false;
    // The line is checked first because the port is unknown until it is logged. One request may
    // take up to 20 s, so the call can outlast `timeout`.
    if (stderrText().find("monitor serving ") != std::string::npos &&
        request("GET", "/favicon.ico").ok) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

HttpReply MonitorRun::request(const std::string& method, const std::string& target) const {
  // httpRequest must open its socket on the thread that run() has moved into the namespace, so the
  // whole call is handed over.
  auto call = [&] { return httpRequest(port(), method, target, {}, std::chrono::seconds(20)); };
  return ns_ != nullptr ? ns_->run(call) : call();
}

std::string MonitorRun::stdoutText() const {
  return readFile(dir_.path() + "/monitor.out");
}

void removeStaleDriverSegments() {
  const std::string prefix = "mongoc-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    // The rest of the name must be a number and nothing more: "mongoc-4711" gives 4711, while
    // "mongoc-4711x" and "mongoc-" are left alone.
    if (pid <= 0 || *end != '\0') continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // Shared-memory names start with a slash and leave out /dev/shm. The result is ignored: a
    // parallel test process may have removed the segment first.
    shm_unlink(("/" + name).c_str());
  }
}

std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is invalid for isalnum and would give a wrong index after
  // the shift.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // One hex digit for each half of the byte: '@' is 0x40, so "p@ss" becomes "p%40ss".
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    // Three bytes make 24 bits, cut into four groups of six: "Man" is 0x4D616E, with indices 19,
    // 22, 5 and 46, so "TWFu".
    out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
  }
  // One or two bytes may be left, with zero bits filling the last group: "Ma" gives "TWE=" and "M"
  // gives "TQ==". Empty input gives an empty string.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], rest == 2 ? alphabet[(n >> 6) & 63] : '=',
            '='};
  }
  return out;
}

std::vector<std::string> secretForms(const std::string& user, const std::string& password,
                                     const std::string& uri) {
  // The NUL bytes are built as strings of length 1, since the literal "\0" would convert to an
  // empty string. An empty password would add an empty form, which every text contains.
  std::vector<std::string> forms = {
      password, percentEncode(password), user + ":", uri,
      base64(std::string(1, '\0') + user + std::string(1, '\0') + password)};
  // A distinctive password shares no five characters in a row with anything else the monitor says.
  for (size_t i = 0; password.size() >= 8 && i + 5 <= password.size(); ++i) {
    // A password of 10 characters adds 6 pieces, from i = 0 to 5. One shorter than 8 adds none, as
    // its pieces could too easily turn up in ordinary output.
    forms.push_back(password.substr(i, 5));
  }
  return forms;
}

}  // namespace testing_support

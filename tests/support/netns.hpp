#pragma once
// A private network for tests of the deployment's connection form (SRV and TXT lookups, TLS,
// credentials): a network namespace with nothing but its own loopback, a name server in it that
// answers fixed records, a certificate authority made for the test, and the test database and the
// monitor started inside. Every object removes what it made in its destructor, so a failing test
// leaves no namespace, process or file behind; namespaces left by a test run that was killed are
// swept (with the processes inside) by the next one. Namespaces need root and a working
// `ip netns`; the name server is dnsmasq and the certificates come from the openssl command.
// Not thread-safe: one test thread drives these objects.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "process.hpp"

namespace testing_support {

// Why a test cannot have a network namespace on this machine (not root, no `ip`, the kernel
// refuses), or nothing when it can.
std::optional<std::string> netnsUnavailableReason();

// Fails (throws std::runtime_error) with a message naming the missing program and the set-up
// script when `program` is not on the search path; returns its path otherwise.
std::string requireProgram(const std::string& program);

struct CommandResult {
  int exitCode = -1;   // -signal when killed; -1000 when it outran its time
  std::string output;  // standard output, then standard error
};

// Runs a program to its end; throws only when it cannot be started.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::seconds timeout = std::chrono::seconds(30));

class NetNamespace {
 public:
  // Creates the namespace with its loopback up; throws std::runtime_error naming the failed step.
  NetNamespace();
  ~NetNamespace();  // deletes the namespace and its /etc/netns/NAME files
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Writes /etc/netns/NAME/FILE, which `ip netns exec` binds over /etc/FILE for the programs it
  // starts (resolv.conf, hosts).
  void writeEtcFile(const std::string& file, const std::string& content) const;

  // The same start, but inside the namespace (through `ip netns exec`, which replaces itself with
  // the program, so the child's pid is the program's).
  ChildProcess::Options inside(ChildProcess::Options options) const;

  // Runs `fn` on a thread of its own that has joined the namespace, so the sockets it opens live
  // there; returns its result and rethrows its exception.
  template <class F>
  std::invoke_result_t<F&> run(F&& fn) const;

  // A TCP port of the namespace's 127.0.0.1 that was free a moment ago.
  int freePort() const;

 private:
  void enterOnThisThread() const;
  std::string name_;
  bool created_ = false;
};

// Records served by the name server.
struct DnsRecords {
  struct Srv {
    std::string service;  // e.g. _mongodb._tcp.cluster0.vorn.test
    std::string target;
    int port = 0;
  };
  struct Txt {
    std::string name;
    std::string text;  // one string (no commas)
  };
  struct Address {
    std::string host;
    std::string ipv4;
  };
  // Domains answered from these records alone: other names in them do not exist. Names outside
  // every such domain are refused (the server has no upstream).
  std::vector<std::string> authoritativeFor;
  std::vector<Srv> srv;
  std::vector<Txt> txt;
  std::vector<Address> addresses;
};

// dnsmasq on 127.0.0.1:53 (UDP and TCP) inside a namespace, made that namespace's resolver through
// its resolv.conf. Logs every query it answers.
class DnsServer {
 public:
  // Returns once the server accepts connections; throws if it does not within 20 s.
  DnsServer(const NetNamespace& ns, const DnsRecords& records, const std::string& dir);
  ~DnsServer();
  void stop();
  // The server's log: one "query[TYPE] NAME from ADDR" line per question.
  std::string log() const;

 private:
  std::unique_ptr<ChildProcess> process_;
};

struct CertKeyFiles {
  std::string certFile;
  std::string keyFile;
};

// A certificate authority of the test's own (P-256 keys, valid two days), made with openssl.
class TestCa {
 public:
  TestCa(const std::string& dir, const std::string& commonName);
  const std::string& certFile() const { return files_.certFile; }
  // A server certificate signed by this authority for the given subject alternative names
  // ("DNS:host", "IP:127.0.0.1").
  CertKeyFiles issueServerCert(const std::string& commonName,
                               const std::vector<std::string>& subjectAltNames) const;

 private:
  std::string dir_;
  CertKeyFiles files_;
};

// The test database with a plain and a TLS listener (server authentication only) on free ports of
// 127.0.0.1, inside `ns` or, when it is null, on this host's loopback.
class TlsTestDatabase {
 public:
  // `logCommands` makes the database log every message it receives on its standard error.
  TlsTestDatabase(const NetNamespace* ns, const CertKeyFiles& server, const std::string& dir,
                  bool logCommands);
  ~TlsTestDatabase();
  TlsTestDatabase(const TlsTestDatabase&) = delete;
  TlsTestDatabase& operator=(const TlsTestDatabase&) = delete;
  const std::string& uri() const { return uri_; }  // the plain listener, no credentials
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::string log() const { return process_->stderrText(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string uri_;
  int port_ = 0;
  int tlsPort_ = 0;
};

// The monitor with MONGODB_URI set, -open=false and -addr 127.0.0.1:0 (inside `ns` when given):
// its port is read from its start-up line. Standard output and standard error each go whole to a
// file of their own. The first one a process starts calls removeStaleDriverSegments.
class MonitorRun {
 public:
  MonitorRun(const NetNamespace* ns, const std::string& uri);
  // 0 until the start-up line is logged (waitReady waits for it).
  int port() const;
  pid_t pid() const { return process_->pid(); }  // the monitor's own (the wrappers exec it)
  // Waits for the start-up line and for the port to answer; false if the monitor ended first or
  // the time ran out.
  bool waitReady(std::chrono::seconds timeout);
  std::optional<int> waitExit(std::chrono::seconds timeout) { return process_->waitExit(timeout); }
  // A request to the monitor, made from inside its namespace.
  HttpReply request(const std::string& method, const std::string& target) const;
  std::string stderrText() const { return process_->stderrText(); }
  std::string stdoutText() const;

 private:
  const NetNamespace* ns_;
  TempDir dir_;
  mutable std::atomic<int> port_{0};
  std::unique_ptr<ChildProcess> process_;
};

// Removes the MongoC driver's shared-memory counter segments (/dev/shm/mongoc-PID) whose process
// is gone. A process that ends without mongoc_cleanup leaves its segment behind, and a later
// process that gets the same pid then prints a driver warning on standard error before its main
// runs, which would break any test that reads a program's whole output.
void removeStaleDriverSegments();

// Connection strings with credentials, and the forms in which their secret could leak.
std::string percentEncode(const std::string& text);  // all but RFC 3986's unreserved characters
std::string base64(const std::string& bytes);
// What no output may hold: the password raw and percent-encoded, every five characters in a row of
// it (a fragment is a leak too), "user:" as the user information starts, the connection string,
// and the SASL PLAIN payload that carries the password (base64 of NUL user NUL password).
std::vector<std::string> secretForms(const std::string& user, const std::string& password,
                                     const std::string& uri);

template <class F>
std::invoke_result_t<F&> NetNamespace::run(F&& fn) const {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
  // A thread's network namespace is its own: the caller's thread stays where it is.
  std::thread worker([&] {
    try {
      enterOnThisThread();
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace testing_support

// Test helper: real outside servers from the distribution's packages, run
// by the test itself: an SMTP server (exim), an IMAP4 server (dovecot) and a
// database server (MariaDB). Each runs with a configuration of its own in a
// temporary folder, on a private loopback port or socket, never as the
// machine's service, in a session of its own and with SIGKILL as its
// parent-death signal (a test that dies does not leave it behind). Start-up
// waits are bounded; the destructor stops the server (SIGTERM to its
// process group, SIGKILL after a grace time), reaps it and removes its
// folder.
//
// A test program starts each server once: shared() starts it at the first
// call and stops it when the program ends, so call it from the test's main
// thread (the parent-death signal follows the thread that started it).
// Note that CTest runs each GoogleTest case as a process of its own, so
// there "once per program" is once per case run.
//
// Where the server's program is not installed, missing() tells why (a skip
// reason); the caller skips the test with it:
//     if (auto why = vtq::test::EximServer::missing(); !why.empty()) GTEST_SKIP() << why;
//     auto &exim = vtq::test::EximServer::shared();
//     ASSERT_TRUE(exim.ready()) << exim.error();
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace vtq::test {

// A server program started by a test, in a session (and so a process group)
// of its own, its standard output and error appended to a log file.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess() { stop(); }

    // Starts argv (argv[0] a path); false when it cannot be started.
    bool start(const std::vector<std::string> &argv, const std::string &log_path,
               const std::vector<std::string> &env = {});
    // Waits until ready() holds (true), the program ends or the limit passes (false).
    bool wait_ready(const std::function<bool()> &ready, std::chrono::seconds limit);
    // Whether it still runs.
    bool running();
    // SIGTERM to its process group, up to grace for its end, then SIGKILL to
    // the group; reaped. Its wait status (-1 when none ran).
    int stop(std::chrono::seconds grace = std::chrono::seconds(20));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    pid_t owner_ = getpid();  // a forked child of the test never stops it
    bool exited_ = false;
    int status_ = 0;
};

// Whether 127.0.0.1:port accepts a connection and sends, within the limit,
// a first line that starts with prefix.
bool greets(int port, const std::string &prefix, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// What the two mail servers share: a folder of their own, one server process
// on a free port of 127.0.0.1, its readiness and the error text. The
// destructor stops the server and removes the folder (only in the process
// that made it).
class MailServer {
public:
    MailServer(const MailServer &) = delete;
    MailServer &operator=(const MailServer &) = delete;

    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    const std::string &dir() const { return dir_; }

protected:
    struct Launch {
        const char *name;       // for the error texts ("exim")
        const char *dir_prefix; // of the folder made for it
        std::string greeting;   // the first line of a ready server starts so
        // Writes the configuration for this port, answers the command line.
        std::function<std::vector<std::string>(int port)> configure;
        std::string out;                      // file name in dir() for its output
        std::function<std::string()> log;     // what the error text shows
    };
    MailServer() = default;
    ~MailServer();
    // Makes the folder; false (error set) when it cannot.
    bool make_folder(const Launch &l);
    // The test server certificate and key for TLS; false (error set) without.
    bool tls_files(std::string *cert, std::string *key);
    // Starts the server on a free port, up to three ports (one that another
    // process took meanwhile ends the server at once); sets ready or error.
    void launch(const Launch &l);

    ServerProcess proc_;
    std::string dir_, error_;
    int port_ = 0;
    bool ready_ = false;
    pid_t owner_ = getpid();
};

// SMTP: exim, listening on 127.0.0.1 only. Every recipient is accepted and
// every message delivered (as user nobody) as a file to the one maildir
// <dir>/mail/, whatever the recipient (no relay anywhere); the recipients
// stand in its Envelope-to header. With tls, STARTTLS is offered with the test server
// certificate (vtq_testcert.h: CN localhost, signed by the test CA).
// Options for the mail clients' tests:
// - tls_on_connect: TLS from the first byte on the port (implicit TLS); no
//   plain greeting. Readiness is then only the accepted connection.
// - cert/key: the certificate shown instead of the test server certificate.
// - user/password: AUTH PLAIN and LOGIN (plaintext authenticator) and
//   CRAM-MD5 accept this user with this password (letters and digits only:
//   they are written into exim's expansions); the main log shows the
//   authenticator and the user on each message ("A=plain:alice").
// - refused: recipients answered 550 at RCPT.
// - mailbox: every message is appended to the one mailbox file
//   <dir>/mail/mailbox (read with mailbox()) instead of the maildir.
class EximServer : public MailServer {
public:
    struct Options {
        bool tls = false;
        bool tls_on_connect = false;
        std::string cert, key;
        std::string user, password;
        std::vector<std::string> refused;
        bool mailbox = false;
    };
    static std::string missing();
    static EximServer &shared();

    EximServer() : EximServer(Options{}) {}
    explicit EximServer(const Options &o);
    // Its main log and reject log.
    std::string log() const;
    // The messages delivered so far (whole files, oldest first).
    std::vector<std::string> messages() const;
    // The mailbox file of the option mailbox ("" while nothing was delivered).
    std::string mailbox() const;
};

// IMAP4: dovecot, listening on 127.0.0.1 only, users from a password file
// of its own (plain passwords, read again at every login), mail folders in
// its folder; a refused login is answered without the usual delay and
// adds no penalty to the next ones. LOGIN and AUTHENTICATE PLAIN/LOGIN are allowed without TLS;
// with tls, STARTTLS is offered with the test server certificate.
class DovecotServer : public MailServer {
public:
    struct Options {
        bool tls = false;
    };
    static std::string missing();
    static DovecotServer &shared();

    DovecotServer() : DovecotServer(Options{}) {}
    explicit DovecotServer(const Options &o);
    std::string log() const;
    // Adds a user or changes a user's password (any bytes but ':' and line
    // breaks); the next login sees it. Takes up to a second.
    bool add_user(const std::string &user, const std::string &password);

private:
    std::map<std::string, std::string> users_;
    time_t users_stamp_ = 0;  // modification time given to the last password file
};

// MariaDB: a fresh database folder of its own, its socket there, and TCP on
// port 3306 of a loopback address of its own (127.27.x.y, taken from the
// process id), since clients such as the ODBC driver name a host but no
// port. root connects over the socket without a password; the folder
// that holds the socket is root's alone.
class MariaDbServer {
public:
    static std::string missing();
    static MariaDbServer &shared();

    MariaDbServer() : MariaDbServer(std::string()) {}
    // On this address instead (a network namespace of the test's own, where
    // 127.0.0.1:3306 meets no other server).
    explicit MariaDbServer(const std::string &bind_address);
    ~MariaDbServer();
    MariaDbServer(const MariaDbServer &) = delete;
    MariaDbServer &operator=(const MariaDbServer &) = delete;

    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }
    const std::string &address() const { return addr_; }
    int port() const { return 3306; }
    std::string socket() const { return dir_ + "/sock"; }
    const std::string &dir() const { return dir_; }
    std::string log() const;  // the server's error log

    // Runs statements as root through the socket with the mariadb client
    // (an argument, not a shell line), bounded like every command: its exit
    // code and output, errors included.
    CommandResult sql(const std::string &statements) const;

private:
    ServerProcess proc_;
    std::string dir_, addr_, error_;
    bool ready_ = false;
    pid_t owner_ = getpid();
};

}  // namespace vtq::test

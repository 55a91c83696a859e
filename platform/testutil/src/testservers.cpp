/*
 * Runs real exim, dovecot and MariaDB servers on loopback addresses for tests, each with its own
 * folder for configuration, data and logs. A constructor checks that the programs are installed,
 * makes the folder, starts the server through ServerProcess and waits until it answers; what goes
 * wrong on the way is kept as text in error_. The two mail servers share one launch routine and
 * describe their differences in a Launch record, while MariaDB has a similar loop of its own.
 * Destructors stop the process before removing its folder, and a forked child of the test leaves
 * both alone.
 */
#include "vtq_testservers.h"

#include "vtq_testsignal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "spawn.h"
#include "vtq_testcert.h"
#include "vtq_testhelp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vtq::test {

namespace {

// A file that does not exist reads as an empty string, so the log() methods can join files the
// server has not created yet.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_all(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes, so the state tested next covers the whole write.
    out.close();
    return static_cast<bool>(out);
}

// A folder of its own under $TMPDIR (or /tmp), open to the servers' own
// users (they drop root); "" when none could be made.
std::string make_dir(const std::string &stem) {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return "";
    chmod(buf.data(), 0755);
    return buf.data();
}

bool executable(const char *path) { return access(path, X_OK) == 0; }

// Keeps the end, where a server usually says why it gave up: 5000 characters come back as "..."
// and the last 4000.
std::string tail(const std::string &text, size_t n = 4000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

// ---- ServerProcess ----

bool ServerProcess::start(const std::vector<std::string> &argv, const std::string &log_path,
                          const std::vector<std::string> &env) {
    // Starting again on the same object ends the earlier server first; its pid would otherwise be
    // lost.
    stop();
    // Appending keeps the output of earlier attempts, so a final error can show those too.
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return false;
    detail::SpawnOptions opt;
    opt.null_stdin = true;
    opt.new_session = true;
    // The signal is tied to the thread that calls start, not to the whole process: the server dies
    // when that thread ends, so the thread must live as long as the server is needed.
    opt.die_with_parent = true;
    opt.output_fd = log;
    int unused = -1;
    pid_ = detail::spawn(argv, env, opt, &unused);
    // The child has its own copy by now; this one is closed whether or not the spawn worked.
    close(log);
    exited_ = false;
    owner_ = getpid();
    return pid_ > 0;
}

bool ServerProcess::running() {
    if (pid_ <= 0 || exited_) return false;
    // Looked at without reaping: while unreaped, pid_ names our group only.
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
        exited_ = true;  // not our child any more (cannot happen unless SIGCHLD is ignored)
        return false;
    }
    // With WNOHANG, waitid also answers 0 when nothing has ended. si_pid then remains 0 from the
    // initialiser, which tells the two cases apart.
    if (si.si_pid == pid_) exited_ = true;
    return !exited_;
}

// Polls ready about ten times a second and gives up early when the server dies. The limit is
// looked at between calls, so a running server is asked at least once, and the time spent inside
// ready can carry the wait past the limit.
bool ServerProcess::wait_ready(const std::function<bool()> &ready, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives, or -1 when
// there was nothing to stop. The server gets SIGTERM and the grace period first, then the whole
// group gets SIGKILL.
int ServerProcess::stop(std::chrono::seconds grace) {
    // a forked child of the test that runs exit handlers leaves the server alone
    if (pid_ <= 0 || getpid() != owner_) return -1;
    siginfo_t si{};
    bool ours = waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (ours) {
        // pid_ leads its session and group and is not reaped: the group is ours
        if (si.si_pid != pid_) signal_child_group(pid_, SIGTERM);
        if (si.si_pid != pid_) wait_child_end(pid_, std::chrono::steady_clock::now() + grace);
        // what is left of the group (helpers of the server) goes too
        signal_child_group(pid_, SIGKILL);
        int st = 0;
        // Reaping comes last because it releases the pid: a group signal sent afterwards could
        // reach a stranger. The SIGKILL before it also makes sure this wait ends for a server that
        // outlasted its grace.
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = st;
    }
    // With the pid cleared a second stop() does nothing, and the object can be started again.
    pid_ = -1;
    exited_ = false;
    return ours ? status_ : -1;
}

bool greets(int port, const std::string &prefix, std::chrono::milliseconds limit) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    auto end = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // Clamped at zero because poll takes a negative timeout as waiting forever.
        return static_cast<int>(std::max<long long>(ms, 0));
    };
    bool ok = false;
    // A non-blocking connect normally answers EINPROGRESS, which means it is under way and not
    // that it failed.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 || errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only says that the attempt is over; SO_ERROR says how it ended. A refused
        // connection shows up here.
        if (poll(&p, 1, left()) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            std::string line;
            char buf[256];
            // A greeting may arrive in pieces, so they are collected until a line is complete, the
            // peer closes or the time is up.
            while (line.find('\n') == std::string::npos && left() > 0) {
                pollfd r{fd, POLLIN, 0};
                if (poll(&r, 1, left()) != 1) break;
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, static_cast<size_t>(n));
            }
            // Only the start has to match: "220 mail.test ESMTP" passes for "220 mail.test". An
            // empty prefix matches even when nothing was received, so it turns the check into "the
            // connection was accepted".
            ok = line.rfind(prefix, 0) == 0;
        }
    }
    close(fd);
    return ok;
}

// ---- mail servers ----

MailServer::~MailServer() {
    // The server still writes to its folder while it runs, so it must be gone before the removal.
    proc_.stop();
    if (!dir_.empty() && getpid() == owner_) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

bool MailServer::make_folder(const Launch &l) {
    dir_ = make_dir(l.dir_prefix);
    if (dir_.empty()) error_ = std::string("cannot make a folder for ") + l.name;
    return !dir_.empty();
}

bool MailServer::tls_files(std::string *cert, std::string *key) {
    const TestCerts &c = test_certs();
    if (!c.ok) {
        error_ = "test certificates: " + c.error;
        return false;
    }
    *cert = c.server_cert;
    *key = c.server_key;
    return true;
}

void MailServer::launch(const Launch &l) {
    // A free port can be taken by another program between the search and the server's own bind, so
    // each attempt picks a new one and calls configure again to write it into the configuration.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
        port_ = free_port();
        if (!proc_.start(l.configure(port_), dir_ + "/" + l.out)) {
            error_ = std::string("cannot start ") + l.name;
            return;
        }
        ready_ = proc_.wait_ready([this, &l] { return greets(port_, l.greeting); }, 60s);
        // A server that runs but never greeted is ended here, before the next attempt or the
        // return.
        if (!ready_) proc_.stop();
    }
    if (!ready_)
        error_ = std::string(l.name) + " did not come up on 127.0.0.1:" + std::to_string(port_) + "\n" + tail(l.log());
}

// ---- exim ----

std::string EximServer::missing() {
    if (!executable("/usr/sbin/exim4"))
        return "exim is not installed (/usr/sbin/exim4; .ci/packages installs exim4-daemon-light)";
    return "";
}

EximServer &EximServer::shared() {
    // Made by the first call and kept until the process exits. Because of die_with_parent the
    // server also ends with the thread that made that first call.
    static EximServer server;
    return server;
}

EximServer::EximServer(const Options &o) {
    // The assignment doubles as the test: an empty text means installed, anything else stays in
    // error_ as the reason.
    if (!(error_ = missing()).empty()) return;
    // configure is left null because it needs texts built further down; it must be set before
    // launch().
    Launch l{"exim", "vtqexim", "220 mail.test", nullptr, "exim.out", [this] { return log(); }};
    if (!make_folder(l)) return;
    fs::create_directories(dir_ + "/spool");
    fs::create_directories(dir_ + "/mail");
    chmod((dir_ + "/mail").c_str(), 01777);  // deliveries run as nobody (exim never delivers as root)
    // An empty list keeps exim from offering STARTTLS, which newer versions do by default.
    std::string tls = "tls_advertise_hosts =\n";
    if (o.tls || o.tls_on_connect) {
        std::string cert, key;
        if (!tls_files(&cert, &key)) return;
        // A certificate given in the options replaces the shared one together with its key, since
        // the two must belong to each other.
        if (!o.cert.empty()) cert = o.cert, key = o.key;
        tls = std::string("tls_advertise_hosts = ") + (o.tls ? "*" : "") + "\ntls_certificate = " + cert +
              "\ntls_privatekey = " + key + "\n";
    }
    if (o.tls_on_connect) l.greeting = "";  // the greeting comes only after the handshake
    std::string deny;
    for (size_t i = 0; i < o.refused.size(); ++i) deny += (i ? " : " : "") + o.refused[i];
    // Exim takes the first statement that decides, so the deny has to stand before the
    // unconditional accept.
    std::string rcpt_acl = deny.empty() ? "acl_check_rcpt:\n  accept\n"
                                        : "acl_check_rcpt:\n  deny recipients = " + deny + "\n  accept\n";
    std::string auth;
    if (!o.user.empty()) {
        // Both values are pasted into exim expansion strings, where $, braces and backslashes have
        // a meaning of their own; test accounts must do without them.
        const std::string &u = o.user, &pw = o.password;
        // The numbering differs by mechanism. PLAIN sends an authorization identity first, so user
        // and password are $auth2 and $auth3; LOGIN answers two prompts, which makes them $auth1
        // and $auth2. CRAM-MD5 has no password to compare: exim needs the secret to compute the
        // digest itself, and "fail" refuses an unknown user.
        auth = "begin authenticators\n"
               "plain:\n  driver = plaintext\n  public_name = PLAIN\n  server_prompts = :\n"
               "  server_condition = ${if and {{eq{$auth2}{" + u + "}}{eq{$auth3}{" + pw + "}}}}\n"
               "  server_set_id = $auth2\n"
               "login:\n  driver = plaintext\n  public_name = LOGIN\n  server_prompts = Username:: : Password::\n"
               "  server_condition = ${if and {{eq{$auth1}{" + u + "}}{eq{$auth2}{" + pw + "}}}}\n"
               "  server_set_id = $auth1\n"
               "cram:\n  driver = cram_md5\n  public_name = CRAM-MD5\n"
               "  server_secret = ${if eq{$auth1}{" + u + "}{" + pw + "}fail}\n"
               "  server_set_id = $auth1\n";
    }
    // Either everything goes into one file, which mailbox() reads, or each message gets a file in
    // a maildir, which messages() reads.
    const std::string delivery =
        o.mailbox ? "  file = " + dir_ + "/mail/mailbox\n  user = nobody\n  group = nogroup\n"
                    "  envelope_to_add\n  return_path_add\n"
                  : "  directory = " + dir_ + "/mail\n  maildir_format\n  create_directory\n  user = nobody\n"
                    "  group = nogroup\n  envelope_to_add\n  return_path_add\n";
    l.configure = [this, tls, o, rcpt_acl, auth, delivery](int port) {
        std::string conf = dir_ + "/exim.conf";
        // Exim puts main, reject or panic in place of %s, which yields the mainlog, rejectlog and
        // paniclog that log() reads. The main options must all stand before the first "begin"
        // line.
        write_all(conf, "primary_hostname = mail.test\n"
                        "qualify_domain = mail.test\n"
                        "spool_directory = " + dir_ + "/spool\n"
                        "log_file_path = " + dir_ + "/%slog\n"
                        "pid_file_path = " + dir_ + "/exim.pid\n"
                        "exim_user = root\nexim_group = root\nnever_users =\n"
                        "keep_environment =\n"
                        "daemon_smtp_ports = " + std::to_string(port) + "\n"
                        "local_interfaces = 127.0.0.1\n" + tls +
                        (o.tls_on_connect ? "tls_on_connect_ports = " + std::to_string(port) + "\n" : "") +
                        "acl_smtp_rcpt = acl_check_rcpt\n"
                        "begin acl\n" + rcpt_acl + auth +
                        "begin routers\n"
                        "to_maildir:\n  driver = accept\n  transport = maildir\n"
                        "begin transports\n"
                        "maildir:\n  driver = appendfile\n" + delivery);
        // -bdf keeps the daemon in the foreground, so the pid that was started remains the
        // server's and stop() reaches it.
        return std::vector<std::string>{"/usr/sbin/exim4", "-C", conf, "-bdf", "-oX", std::to_string(port)};
    };
    launch(l);
}

std::string EximServer::log() const {
    return read_all(dir_ + "/exim.out") + read_all(dir_ + "/mainlog") + read_all(dir_ + "/rejectlog") +
           read_all(dir_ + "/paniclog");
}

std::vector<std::string> EximServer::messages() const {
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    std::error_code ec;
    // A maildir delivery is written under tmp and then moved to new, so leaving tmp out avoids
    // half-written messages. Before the first delivery the folders are missing and the result is
    // empty.
    for (const char *sub : {"/new", "/cur"}) {
        fs::path d = dir_ + "/mail" + sub;
        if (!fs::is_directory(d, ec)) continue;
        for (const auto &e : fs::directory_iterator(d, ec))
            if (e.is_regular_file(ec)) files.emplace_back(e.last_write_time(ec), e.path().string());
    }
    // Oldest first by modification time; files with the same time are ordered by path.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto &f : files) out.push_back(read_all(f.second));
    return out;
}

std::string EximServer::mailbox() const { return read_all(dir_ + "/mail/mailbox"); }

// ---- dovecot ----

std::string DovecotServer::missing() {
    if (!executable("/usr/sbin/dovecot"))
        return "dovecot is not installed (/usr/sbin/dovecot; .ci/packages installs dovecot-imapd)";
    return "";
}

DovecotServer &DovecotServer::shared() {
    static DovecotServer server;
    return server;
}

DovecotServer::DovecotServer(const Options &o) {
    if (!(error_ = missing()).empty()) return;
    Launch l{"dovecot", "vtqdovecot", "* OK", nullptr, "dovecot.out", [this] { return log(); }};
    if (!make_folder(l)) return;
    for (const char *sub : {"/run", "/state", "/mail"}) fs::create_directories(dir_ + sub);
    chmod((dir_ + "/mail").c_str(), 01777);
    // Lets a login before the first add_user find a file without users instead of no file.
    write_all(dir_ + "/users", "");
    std::string ssl = "ssl = no\n";
    if (o.tls) {
        std::string cert, key;
        if (!tls_files(&cert, &key)) return;
        // The "<" makes dovecot take the value from the named file.
        ssl = "ssl = yes\nssl_cert = <" + cert + "\nssl_key = <" + key + "\n";
        if (fs::exists("/usr/share/dovecot/dh.pem")) ssl += "ssl_dh = </usr/share/dovecot/dh.pem\n";
    }
    l.configure = [this, ssl](int port) {
        std::string conf = dir_ + "/dovecot.conf";
        // The static userdb maps all users to nobody, and %u in the mail location keeps their
        // mailboxes apart. Port 0 switches the imaps listener off, so the chosen port is the one
        // in use.
        write_all(conf, "base_dir = " + dir_ + "/run\nstate_dir = " + dir_ + "/state\nlog_path = " + dir_ +
                            "/dovecot.log\nprotocols = imap\nlisten = 127.0.0.1\n" + ssl +
                            "disable_plaintext_auth = no\nauth_mechanisms = plain login\nauth_failure_delay = 0\n"
                            "mail_location = maildir:" + dir_ + "/mail/%u\n"
                            "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + dir_ +
                            "/users\n}\n"
                            "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + dir_ +
                            "/mail/%u\n}\n"
                            "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
                            std::to_string(port) +
                            "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n  chroot =\n}\n"
                            // no listener for the login penalty: refused logins of
                            // the tests do not slow the next ones down
                            "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n");
        // -F keeps dovecot in the foreground, so that its master process is the one stop()
        // signals.
        return std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", conf};
    };
    launch(l);
}

std::string DovecotServer::log() const { return read_all(dir_ + "/dovecot.out") + read_all(dir_ + "/dovecot.log"); }

bool DovecotServer::add_user(const std::string &user, const std::string &password) {
    // A colon or line end would break the "user:{PLAIN}password" line format, so such values are
    // refused before anything changes.
    if (dir_.empty() || (user + password).find_first_of(":\r\n") != std::string::npos) return false;
    // A name that is already known gets the new password; the file is then rebuilt from the whole
    // map.
    users_[user] = password;
    std::string text;
    for (const auto &u : users_) text += u.first + ":{PLAIN}" + u.second + "\n";
    // Replaced whole, so that a login never reads half a file. dovecot
    // looks at the file's modification second and size at most once a
    // second: the new file gets a second of its own, and the call returns
    // once the second of the change is over.
    std::string tmp = dir_ + "/users.new";
    if (!write_all(tmp, text)) return false;
    time_t now = time(nullptr);
    // Each new file's stamp is later than the last one's: a last stamp of 100 gives 101 when the
    // clock also says 100, and 105 when it says 105.
    users_stamp_ = std::max(now, users_stamp_ + 1);
    timespec times[2] = {{users_stamp_, 0}, {users_stamp_, 0}};
    // The time is set before the rename, so the file appears under its final name with its final
    // stamp. Within one folder the rename replaces the old file in a single step.
    if (utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0 || rename(tmp.c_str(), (dir_ + "/users").c_str()) != 0)
        return false;
    while (time(nullptr) <= now) std::this_thread::sleep_for(50ms);
    return true;
}

// ---- MariaDB ----

std::string MariaDbServer::missing() {
    // Three programs are needed: the server, the installer that creates the data folder, and the
    // client that sql() runs. The first one absent is named.
    for (const char *p : {"/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db", "/usr/bin/mariadb"})
        if (!executable(p))
            return std::string("MariaDB is not installed (") + p + "; .ci/packages installs mariadb-server)";
    return "";
}

MariaDbServer &MariaDbServer::shared() {
    static MariaDbServer server;
    return server;
}

MariaDbServer::MariaDbServer(const std::string &bind_address) {
    if (!(error_ = missing()).empty()) return;
    dir_ = make_dir("vtqmariadb");
    if (dir_.empty()) {
        error_ = "cannot make a folder for MariaDB";
        return;
    }
    // root enters over the socket without a password: no other user reaches it
    chmod(dir_.c_str(), 0700);
    // Creates the system tables with a root account that has no password, which sql() relies on.
    // This runs once; the start attempts below share the data folder.
    auto inst = detail::run_bounded({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + dir_ + "/data",
                                     "--user=root", "--auth-root-authentication-method=normal"},
                                    {}, true, 300s, "mariadb-install-db --datadir=" + dir_ + "/data");
    if (inst.status != 0) {
        error_ = "mariadb-install-db failed\n" + tail(inst.output);
        return;
    }
    // The address from the process id, so that parallel test programs meet
    // rarely; a taken one ends the server at once, then the next is tried.
    pid_t me = getpid();
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
        addr_ = !bind_address.empty() ? bind_address
                                      : "127.27." + std::to_string(me % 250 + 1) + "." +
                                            std::to_string((me / 250 + attempt) % 250 + 1);
        // --no-defaults has to be the first option; it keeps the machine's own MariaDB
        // configuration out.
        if (!proc_.start({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + dir_ + "/data",
                          "--socket=" + socket(), "--bind-address=" + addr_, "--port=3306", "--user=root",
                          "--skip-name-resolve", "--pid-file=" + dir_ + "/pid", "--log-error=" + dir_ + "/err.log"},
                         dir_ + "/mariadbd.out")) {
            error_ = "cannot start mariadbd";
            return;
        }
        auto accepts = [this] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::string path = socket();
            // The path needs room for a terminating zero as well. One that is too long answers
            // false on every poll, so the attempt ends at its time limit.
            if (fd < 0 || path.size() >= sizeof a.sun_path) {
                if (fd >= 0) close(fd);
                return false;
            }
            // The rest of sun_path is zero from the initialiser, which terminates the copied path.
            std::copy(path.begin(), path.end(), a.sun_path);
            bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            return ok;
        };
        // An accepted connection only shows that the server listens; the query shows that it lets
        // root in and answers. It is sent only after the wait succeeded.
        ready_ = proc_.wait_ready(accepts, 120s) && sql("select 1").status == 0;
        // The next attempt opens the same data folder, so this server gets a full minute to shut
        // down in order before it is killed.
        if (!ready_) proc_.stop(60s);
    }
    if (!ready_) error_ = "mariadbd did not come up on " + socket() + "\n" + tail(log());
}

MariaDbServer::~MariaDbServer() {
    proc_.stop(60s);
    if (!dir_.empty() && getpid() == owner_) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string MariaDbServer::log() const { return read_all(dir_ + "/mariadbd.out") + read_all(dir_ + "/err.log"); }

// Each call is a new client process, so a chosen database, session variables and temporary tables
// do not carry over to the next; statements that depend on them belong in one call. They are
// passed as a single argument with no shell between. Errors appear in the output along with the
// results, and a run over 60 seconds fails the test.
CommandResult MariaDbServer::sql(const std::string &statements) const {
    return detail::run_bounded(
        {"/usr/bin/mariadb", "--no-defaults", "-S", socket(), "-uroot", "--connect-timeout=10", "-e", statements}, {},
        true, 60s, "mariadb -e \"" + statements + "\"");
}

}  // namespace vtq::test

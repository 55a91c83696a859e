// vtqmail: turns one alert into one mail. The alert service runs it once
// per alert:
//   vtqmail --event -t <type> -s <server> -i <event id> -l <level> -d <date> -m <message>
// The mail goes out through the configured mail command (send type MAIL) or
// through the own SMTP client to the configured servers in the order of
// their priority (SMTP). The result is the exit code:
//   0 mail handed over (or alert of type "mail"); 1 not root; 2 bad command
//   line; 4 mail command not started; 5 mail command failed; 6/7 the
//   configuration library not started / the configuration not loaded; 8 the
//   policy "mail" not loaded; 9 SMTP server list or TLS setting unusable;
//   10 no recipient; 20 no SMTP server accepted the mail (also when none was
//   configured usably); 99 memory exhausted.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "smtp.h"
#include "vtq_proc.h"
#include "vtq_secret.h"
#include "vtqlog.h"
#include "vtqmci.h"
#include "vtqxml.h"

namespace {

// Turns the command line and the XML configuration into one mail. main loads the configuration,
// opens the log and calls run, which parses the alert into a MAIL_TEXT, has mail_xml_get_config
// fill a Settings, and passes both to mail_exec_mailcmd or mail_send_smtp, depending on which
// pointer in Settings is set. The first failing step gives one of these codes, which travels up
// unchanged and becomes the exit code. The configuration must be loaded before the log opens,
// since it holds the log settings, and the log closes last because the shutdown of the
// configuration still writes to it.
enum {
    kOk = 0,
    kNotRoot = 1,
    kBadOption = 2,
    kPopen = 4,
    kMailCmd = 5,
    kXmlInit = 6,
    kXmlLoad = 7,
    kPolicy = 8,
    kServerList = 9,
    kNoAddress = 10,
    kSendFailed = 20,
    kNoMemory = 99,
};

// One alert as parse_args copies it from the command line. Each field keeps a byte for the NUL, so
// msg holds at most 512 bytes; longer text is cut silently.
struct MAIL_TEXT {
    char type[32];
    char server[256];
    char eid[16];
    char level[16];
    char date[24];
    char msg[513];
};

// Settings for the mail command. address holds the whole recipient list, and mail_exec_mailcmd
// changes its separators in place.
struct MAIL_INFO {
    char mailcmd[1024];
    char subject[256];
    char address[512];
};

// One slot of the server list. An empty address marks a slot that was not filled, and
// mail_send_smtp passes over it. authmethod, username and passwd count only while isauth is not 0.
struct SMTP_SRV_INFO {
    char address[512];
    int port;
    int isauth;
    int authmethod;
    char username[256];
    char passwd[256];
    char from_addr[512];
    // 0 speaks plain SMTP, 1 starts TLS before the first SMTP line, 2 switches to TLS with
    // STARTTLS.
    int ssl_method;
};

// The settings common to all servers, plus the list itself: srvnum slots indexed by priority.
// Settings owns the array and clears the passwords before deleting it.
struct SMTP_MAIL_INFO {
    char to_addr[512];
    char mail_subject[256];
    int mail_sub_isencode;
    char mail_charset[128];
    // Seconds for the whole dialogue with one server, not for a single read or write.
    int smtp_timeout;
    int srvnum;
    SMTP_SRV_INFO *smtpservers;
};

// A configuration word and its number. A table must end with an empty key, the only mark by which
// get_map_value finds its end.
struct PAIRMAP {
    const char *key;
    int value;
};

const PAIRMAP sendtypemap[] = {{"MAIL", 0}, {"SMTP", 1}, {"", 0}};
const PAIRMAP authmethodmap[] = {{"CRAM-MD5", SMTP_CRAMMD5}, {"LOGIN", SMTP_LOGIN}, {"PLAIN", SMTP_PLAIN}, {"", 0}};

void *g_log = nullptr;
int g_xml_done = 0;  // 1 library started, 2 configuration loaded
// Kept apart from g_log, which can still be null after log_init was called.
bool g_log_open = false;

#define MLOG(level, ...) log_write(g_log, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Ignores case, so "smtp" finds "SMTP". An unknown or empty word gives -1 and leaves *value
// untouched.
int get_map_value(const PAIRMAP *map, const char *key, int *value) {
    if (map == nullptr || key == nullptr || value == nullptr) return -1;
    for (const PAIRMAP *p = map; p->key[0] != '\0'; ++p)
        if (strcasecmp(p->key, key) == 0) {
            *value = p->value;
            return 0;
        }
    return -1;
}

// Copies text into a field of `size` bytes, cut to size - 1.
void copy_field(char *field, size_t size, const char *text) { std::snprintf(field, size, "%s", text); }

// Reads a text or int setting; on failure logs the warning and answers the result.
int get_text(const char *path, char *buf, int size) {
    int n = size;
    int rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &n);
    if (rc != 0) MLOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", path, rc);
    return rc;
}

// Several callers drop the result, so they set their default before the call; callers of get_text
// test the result and write the default afterwards.
int get_int(const char *path, int *value) {
    int n = sizeof *value;
    int rc = xmllib_get_value(path, VTQ_XMLTYPE_INT, value, &n);
    if (rc != 0) MLOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", path, rc);
    return rc;
}

// Records each step in g_xml_done so that mail_xml_term undoes just what was done: after a failed
// load it is 1, and only the library is ended.
int mail_xml_init() {
    if (xmllib_init("mail") != VTQ_XMLERR_SUCCESS) return kXmlInit;
    g_xml_done = 1;
    if (xmllib_load_config() != VTQ_XMLERR_SUCCESS) return kXmlLoad;
    g_xml_done = 2;
    return kOk;
}

void mail_xml_term() {
    if (g_xml_done >= 2) {
        int rc = xmllib_unload_config();
        if (rc != 0) MLOG(LOG_LEVEL_WARN, "xmllib_unload_config() failed. (ret=%d)", rc);
    } else {
        MLOG(LOG_LEVEL_WARN, "%s", "Not executed xmllib_load_config()");
    }
    if (g_xml_done >= 1) {
        int rc = xmllib_term();
        if (rc != 0) MLOG(LOG_LEVEL_WARN, "xmllib_term() failed. (ret=%d)", rc);
    } else {
        MLOG(LOG_LEVEL_WARN, "%s", "Not executed xmllib_init()");
    }
    g_xml_done = 0;
}

// Loads the policy just for the log settings and unloads it again; mail_xml_get_config loads it a
// second time for the mail settings. A missing policy ends the program, while a failed log_init
// only leaves g_log null and the mail is still attempted.
int mail_log_init() {
    int rc = xmllib_load_policy("mail");
    if (rc != 0) {
        MLOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "mail", rc);
        return kPolicy;
    }
    int level = 4, size = 1000000;
    int n = sizeof level;
    // The default is written again on failure, so it does not depend on what a failed read leaves
    // in the variable.
    if (xmllib_get_value("/root/mail/log/level", VTQ_XMLTYPE_INT, &level, &n) != 0) level = 4;
    n = sizeof size;
    if (xmllib_get_value("/root/mail/log/size", VTQ_XMLTYPE_INT, &size, &n) != 0) size = 1000000;
    xmllib_unload_policy("mail");
    if (log_init("mail", &g_log, level, size, "") != 0) g_log = nullptr;
    g_log_open = true;
    return kOk;
}

// Does nothing when the policy could not be loaded, because log_init was not called then.
void mail_log_term() {
    if (!g_log_open) return;
    MLOG(LOG_LEVEL_DETAIL, "log_term(%p)", g_log);
    log_term(g_log);
    g_log = nullptr;
    g_log_open = false;
}

int parse_args(int argc, char **argv, MAIL_TEXT *text) {
    std::memset(text, 0, sizeof *text);
    // 14 is the program name, --event and six options with one value each: 1 + 1 + 6 * 2.
    if (argc < 14) {
        MLOG(LOG_LEVEL_ERR, "Invalid option. (argc=%d)", argc);
        return kBadOption;
    }
    if (strcasecmp(argv[1], "--event") != 0) {
        MLOG(LOG_LEVEL_ERR, "Invalid option. (argv[1]: %s)", argv[1]);
        return kBadOption;
    }
    // Ties each option to its place and size in MAIL_TEXT, so one copy serves all six. A new field
    // needs a row here, and the argc test and the test for empty fields must follow.
    static const struct {
        const char *opt;
        size_t offset, size;
    } opts[] = {
        {"-t", offsetof(MAIL_TEXT, type), sizeof text->type},
        {"-s", offsetof(MAIL_TEXT, server), sizeof text->server},
        {"-i", offsetof(MAIL_TEXT, eid), sizeof text->eid},
        {"-l", offsetof(MAIL_TEXT, level), sizeof text->level},
        {"-d", offsetof(MAIL_TEXT, date), sizeof text->date},
        {"-m", offsetof(MAIL_TEXT, msg), sizeof text->msg},
    };
    for (int i = 2; i < argc; ++i) {
        bool known = false;
        for (const auto &o : opts) {
            if (strcasecmp(argv[i], o.opt) != 0) continue;
            known = true;
            // A value that begins with "-" is taken for the next option, so a message such as "-5
            // degrees" is refused like a missing one.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                MLOG(LOG_LEVEL_ERR, "Invalid option. (%s ?)", o.opt);
                return kBadOption;
            }
            copy_field(reinterpret_cast<char *>(text) + o.offset, o.size, argv[i + 1]);
            // Steps over the value, which the loop would otherwise look up as an option. When an
            // option is repeated, the last value stays.
            ++i;
            break;
        }
        if (!known) MLOG(LOG_LEVEL_WARN, "Invalid option. (argv[%d]: %s)", i, argv[i]);
    }
    // Catches an option that was left out as well as one with an empty value, since the memset
    // above made all fields empty.
    if (!text->type[0] || !text->server[0] || !text->eid[0] || !text->level[0] || !text->date[0] || !text->msg[0]) {
        MLOG(LOG_LEVEL_ERR, "%s", "Invalid option.");
        return kBadOption;
    }
    return kOk;
}

// The settings of one send type.
struct Settings {
    int sendtype = 0;
    // After a successful mail_xml_get_config exactly one of these two pointers is set. The struct
    // owns both, so it must not be copied: each copy would delete them.
    MAIL_INFO *mail = nullptr;
    SMTP_MAIL_INFO *smtp = nullptr;
    ~Settings() { release(); }
    // Runs after a failed read and again in the destructor; the pointers are null by then, so the
    // second call finds nothing to delete.
    void release() {
        delete mail;
        if (smtp != nullptr) {
            if (smtp->smtpservers != nullptr) {
                // the plain passwords leave no copy behind
                for (int i = 0; i < smtp->srvnum; ++i)
                    std::memset(smtp->smtpservers[i].passwd, 0, sizeof smtp->smtpservers[i].passwd);
                delete[] smtp->smtpservers;
            }
            delete smtp;
        }
        mail = nullptr;
        smtp = nullptr;
    }
};

int read_recipients(char *address, int size) {
    if (get_text("/root/cluster/mail/address", address, size) != 0 || address[0] == '\0') {
        MLOG(LOG_LEVEL_ERR, "%s", "No mail address.");
        return kNoAddress;
    }
    return kOk;
}

// The SMTP passwords are stored in the cluster configuration: once a run
// has read one, a configuration that others can read is named in the log
// (the mail is still sent; every program reads that file).
void warn_open_config() {
    // read_server gets here for each server whose password was unpacked; the flag limits the
    // warning to one per run.
    static bool done = false;
    if (done) return;
    done = true;
    std::string w = vtq::cluster_config_warning();
    if (!w.empty()) MLOG(LOG_LEVEL_WARN, "%s", w.c_str());
}

// One server entry into its priority slot; kOk also when the entry is skipped.
int read_server(SMTP_MAIL_INFO *info, const char *name) {
    // key builds each path in this one buffer, so its result lasts only until the next call. The
    // log lines below print path and so name the setting read last.
    char path[1024];
    auto key = [&](const char *leaf) {
        std::snprintf(path, sizeof path, "/root/cluster/mail/smtp/smtpsrv@%s/%s", name, leaf);
        return path;
    };
    int priority = 0;
    if (get_int(key("priority"), &priority) != 0) return kOk;
    // Slots run from 0 to srvnum - 1: with three entries, priorities 0 to 2 are usable and an
    // entry with 3 is left out. Two entries of equal priority share a slot, and the later one
    // overwrites the earlier.
    if (priority < 0 || priority >= info->srvnum) return kOk;
    SMTP_SRV_INFO *srv = &info->smtpservers[priority];
    char address[512] = {0};
    if (get_text(key("srvname"), address, sizeof address) != 0) return kOk;
    if (address[0] == '\0') {
        MLOG(LOG_LEVEL_WARN, "No SMTP server.(priority: %d)", priority);
        return kOk;
    }
    // From here the slot counts as filled. The address was read into a local buffer first, so an
    // entry skipped above leaves the slot as it was.
    std::memcpy(srv->address, address, sizeof srv->address);
    srv->port = 25;
    get_int(key("port"), &srv->port);
    srv->isauth = 0;
    get_int(key("auth"), &srv->isauth);
    // The login settings are tested one after the other. The first that is missing, unknown or
    // empty switches authentication off; the server stays in the list and is tried without a
    // login.
    if (srv->isauth != 0) {
        char method[64] = {0};
        char stored[527] = {0};
        if (get_text(key("authmethod"), method, sizeof method) != 0) {
            srv->isauth = 0;
        } else if (get_map_value(authmethodmap, method, &srv->authmethod) != 0) {
            MLOG(LOG_LEVEL_WARN, "%s", "get_map_value failed.");
            srv->isauth = 0;
        } else if (get_text(key("username"), srv->username, sizeof srv->username) != 0) {
            srv->isauth = 0;
        } else if (srv->username[0] == '\0') {
            MLOG(LOG_LEVEL_WARN, "%s", "User Name is empty.");
            srv->isauth = 0;
        } else if (get_text(key("passwd"), stored, sizeof stored) != 0) {
            srv->isauth = 0;
        } else {
            int rc = mci_unpack_pwd(stored, srv->passwd, sizeof srv->passwd);
            if (rc != 0) {
                MLOG(LOG_LEVEL_WARN, "mci_unpack_pwd(%s) failed. (ret=%d)", path, rc);
                srv->isauth = 0;
            } else if (srv->passwd[0] == '\0') {
                MLOG(LOG_LEVEL_WARN, "%s", "Pass Word is empty.");
                srv->isauth = 0;
            } else {
                warn_open_config();
            }
        }
        std::memset(stored, 0, sizeof stored);
    }
    // An unreadable sender is made empty so that the fallback below covers both cases: with the
    // recipients "a@x,b@y" the sender becomes a@x.
    if (get_text(key("senderaddress"), srv->from_addr, sizeof srv->from_addr) != 0) srv->from_addr[0] = '\0';
    if (srv->from_addr[0] == '\0') {
        // the first recipient: up to the first ",", else the first ";"
        std::string to = info->to_addr;
        size_t cut = to.find(',');
        if (cut == std::string::npos) cut = to.find(';');
        copy_field(srv->from_addr, sizeof srv->from_addr, to.substr(0, cut).c_str());
    }
    int use = 0;
    int n = sizeof use;
    int rc = xmllib_get_value(key("ssl/use"), VTQ_XMLTYPE_INT, &use, &n);
    if (rc != 0) {
        MLOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed(%#x).", path, rc);
        // A missing setting means no TLS. After another error it is unknown whether TLS is wanted,
        // so the configuration is refused instead of sending in clear.
        if (rc != VTQ_XMLERR_NOTEXIST_PATH) return kServerList;
        use = 0;
    }
    if (use != 0) {
        char method[16] = {0};
        n = sizeof method;
        rc = xmllib_get_value(key("ssl/method"), VTQ_XMLTYPE_STRING, method, &n);
        if (rc != 0) {
            MLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(%#x).", path, rc);
            return kServerList;
        }
        // Compared with exact case, unlike the authentication method, so "starttls" is refused.
        // That ends the whole run with kServerList, even when other servers are usable.
        if (std::strcmp(method, "SMTPS") == 0) {
            srv->ssl_method = 1;
        } else if (std::strcmp(method, "STARTTLS") == 0) {
            srv->ssl_method = 2;
        } else {
            MLOG(LOG_LEVEL_ERR, "invalid ssl method (%s).", method);
            return kServerList;
        }
        MLOG(LOG_LEVEL_INFO, "ssl   : %s", method);
    } else {
        MLOG(LOG_LEVEL_INFO, "%s", "no use ssl.");
        srv->ssl_method = 0;
    }
    return kOk;
}

int read_smtp_settings(SMTP_MAIL_INFO *info) {
    if (get_text("/root/cluster/mail/subject", info->mail_subject, sizeof info->mail_subject) != 0)
        copy_field(info->mail_subject, sizeof info->mail_subject, "Unknown");
    // Must come before the servers are read, because read_server takes a missing sender from
    // info->to_addr.
    int rc = read_recipients(info->to_addr, sizeof info->to_addr);
    if (rc != kOk) return rc;
    if (get_text("/root/cluster/mail/smtp/charset", info->mail_charset, sizeof info->mail_charset) != 0)
        copy_field(info->mail_charset, sizeof info->mail_charset, "US-ASCII");
    info->smtp_timeout = 30;
    get_int("/root/cluster/mail/smtp/timeout", &info->smtp_timeout);
    info->mail_sub_isencode = 0;
    get_int("/root/cluster/mail/smtp/subencode", &info->mail_sub_isencode);

    const char *list = "/root/cluster/mail/smtp/smtpsrv";
    int size = 0;
    // Asks for the size first: without a buffer the call is expected to answer NOTENOUGH_SIZE and
    // put the needed bytes into size. Success, or less than one slot, means that the list is
    // empty.
    rc = xmllib_enum_value(list, nullptr, &size);
    if (rc != VTQ_XMLERR_NOTENOUGH_SIZE || size < VTQ_XML_ENUM_SLOT) {
        if (rc == VTQ_XMLERR_NOTENOUGH_SIZE || rc == 0)
            MLOG(LOG_LEVEL_WARN, "%s", "server count is 0");
        else
            MLOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed. (ret=%d)", list, rc);
        return kServerList;
    }
    std::vector<char> names(static_cast<size_t>(size));
    rc = xmllib_enum_value(list, names.data(), &size);
    if (rc != 0) {
        MLOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed. (ret=%d)", list, rc);
        return kServerList;
    }
    info->srvnum = size / VTQ_XML_ENUM_SLOT;
    // The closing () fills the slots with zeros. Gaps between the priorities therefore stay as
    // slots with an empty address, which the sending loop recognises.
    info->smtpservers = new (std::nothrow) SMTP_SRV_INFO[info->srvnum]();
    if (info->smtpservers == nullptr) {
        MLOG(LOG_LEVEL_ERR, "malloc(%d) failed. (errno=%d)", static_cast<int>(info->srvnum * sizeof(SMTP_SRV_INFO)),
             ENOMEM);
        return kNoMemory;
    }
    for (int i = 0; i < info->srvnum; ++i) {
        // strnlen ends at the slot's border, so a name that fills its slot without a NUL does not
        // run into the next one.
        std::string name(&names[static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT],
                         strnlen(&names[static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT], VTQ_XML_ENUM_SLOT));
        rc = read_server(info, name.c_str());
        if (rc != kOk) return rc;
    }
    return kOk;
}

int mail_xml_get_config(Settings *s) {
    int rc = xmllib_load_policy("mail");
    if (rc != 0) {
        MLOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "mail", rc);
        return kPolicy;
    }
    char word[64] = {0};
    s->sendtype = 0;
    // A missing send type and an unknown word both fall back to the mail command.
    if (get_text("/root/cluster/mail/sendtype", word, sizeof word) == 0 &&
        get_map_value(sendtypemap, word, &s->sendtype) != 0) {
        MLOG(LOG_LEVEL_WARN, "%s", "get_map_value failed.");
        s->sendtype = 0;
    }
    // Errors in both branches go into rc instead of returning, so that the policy loaded above is
    // unloaded on each path.
    if (s->sendtype == 0) {
        s->mail = new (std::nothrow) MAIL_INFO();
        if (s->mail == nullptr) {
            MLOG(LOG_LEVEL_ERR, "malloc(%d) failed. (errno=%d)", static_cast<int>(sizeof(MAIL_INFO)), ENOMEM);
            rc = kNoMemory;
        } else {
            if (get_text("/root/mail/mailcmd", s->mail->mailcmd, sizeof s->mail->mailcmd) != 0)
                copy_field(s->mail->mailcmd, sizeof s->mail->mailcmd, "/usr/bin/mail");
            if (get_text("/root/cluster/mail/subject", s->mail->subject, sizeof s->mail->subject) != 0)
                copy_field(s->mail->subject, sizeof s->mail->subject, "Unknown");
            rc = read_recipients(s->mail->address, sizeof s->mail->address);
            if (rc == kOk) {
                MLOG(LOG_LEVEL_INFO, "mailcmd: %s", s->mail->mailcmd);
                MLOG(LOG_LEVEL_INFO, "subject: %s", s->mail->subject);
                MLOG(LOG_LEVEL_INFO, "address: %s", s->mail->address);
            }
        }
    } else {
        s->smtp = new (std::nothrow) SMTP_MAIL_INFO();
        if (s->smtp == nullptr) {
            MLOG(LOG_LEVEL_ERR, "malloc(%d) failed. (errno=%d)", static_cast<int>(sizeof(SMTP_MAIL_INFO)), ENOMEM);
            rc = kNoMemory;
        } else {
            rc = read_smtp_settings(s->smtp);
        }
    }
    xmllib_unload_policy("mail");
    // The caller never gets half filled settings, and passwords that were already unpacked are
    // cleared here.
    if (rc != kOk) s->release();
    return rc;
}

// Joins the argument vector into one line for the log.
std::string one_line(const std::vector<std::string> &argv) {
    // Puts a single blank between the arguments and quotes nothing: "-s" and "Disk full" give "-s
    // Disk full". The result is therefore fit for reading, not for running.
    std::string line;
    for (const auto &a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
}

// Runs the mail command with subject and recipients as arguments and writes the text into its
// input. Success means that the command ended with status 0, not that the mail has arrived.
int mail_exec_mailcmd(MAIL_INFO *info, const MAIL_TEXT *text) {
    for (char *p = info->address; *p; ++p)
        if (*p == ';') *p = ',';
    vtq::proc::Spec spec;
    // Each item is one argument, so blanks in the subject do not split it. For the same reason
    // mailcmd can only name a program, without options.
    spec.argv = {info->mailcmd, "-s", info->subject, info->address};
    int fds[2];
    // O_CLOEXEC keeps the write end out of the started command; if the command held that end
    // itself, its input would never end.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        MLOG(LOG_LEVEL_ERR, "popen(%s) failed. (errno=%d)", info->mailcmd, errno);
        return kPopen;
    }
    spec.in = vtq::proc::Io::fd;
    spec.in_fd = fds[0];
    MLOG(LOG_LEVEL_INFO, "popen(%s, w)...", one_line(spec.argv).c_str());
    vtq::proc::Child child;
    int err = vtq::proc::start(spec, &child);
    // The command has its own read end now. With ours still open, writing to a command that has
    // ended would not fail and could block on a full pipe.
    close(fds[0]);
    if (err != 0) {
        close(fds[1]);
        MLOG(LOG_LEVEL_ERR, "popen(%s) failed. (errno=%d)", info->mailcmd, err);
        return kPopen;
    }
    std::string body = std::string("Message: ") + text->msg + "\n" + "Type:    " + text->type + "\n" +
                       "ID:      " + text->eid + "\n" + "Host:    " + text->server + "\n" + "Date:    " +
                       text->date + "\n";
    for (size_t done = 0; done < body.size();) {
        ssize_t n = write(fds[1], body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program closed its input: its status decides
        done += static_cast<size_t>(n);
    }
    // The close tells the command that the text is complete. It must come before the wait, or a
    // command reading to the end of its input and this program would wait for each other.
    close(fds[1]);
    child.wait();
    int st = child.status();
    if (!WIFEXITED(st)) {
        MLOG(LOG_LEVEL_ERR, "mail command failed. (ret=%d)", st);
        return kMailCmd;
    }
    if (WEXITSTATUS(st) != 0) {
        MLOG(LOG_LEVEL_ERR, "mail command error. (ret=%d)", WEXITSTATUS(st));
        return kMailCmd;
    }
    MLOG(LOG_LEVEL_INFO, "%s", "Sending mail succeeded.");
    return kOk;
}

// Tries the servers from slot 0 upwards and stops at the first that accepts the mail. One request
// serves all rounds: the mail is filled in once, the server fields in each round.
int mail_send_smtp(SMTP_MAIL_INFO *info, const MAIL_TEXT *text) {
    SMTP_INFO req;
    std::memset(&req, 0, sizeof req);
    copy_field(req.to_addr, sizeof req.to_addr, info->to_addr);
    copy_field(req.mail_charset, sizeof req.mail_charset, info->mail_charset);
    req.mail_sub_isencode = info->mail_sub_isencode == 1 ? SMTP_ENCODE : SMTP_NOENCODE;
    copy_field(req.mail_subject, sizeof req.mail_subject, info->mail_subject);
    // The target is unsigned, so a negative number would become a huge one. 0 does not mean
    // without limit: the dialogue then times out at its first check.
    req.smtp_timeout = info->smtp_timeout < 0 ? 0 : static_cast<unsigned>(info->smtp_timeout);
    std::snprintf(req.mail_message, sizeof req.mail_message,
                  "Message: %s\r\nType:    %s\r\nID:      %s\r\nHost:    %s\r\nDate:    %s\r\n", text->msg,
                  text->type, text->eid, text->server, text->date);
    // no slot filled and tried counts as a failure: nothing was sent
    int rc = SMTP_ERR_PARAM;
    bool tried = false;
    // Each round gets a new time budget: with 30 seconds and three servers that do not answer, the
    // loop takes about 90 seconds plus the name lookups.
    for (int i = 0; i < info->srvnum; ++i) {
        SMTP_SRV_INFO *srv = &info->smtpservers[i];
        if (srv->address[0] == '\0') continue;
        copy_field(req.smtp_server, sizeof req.smtp_server, srv->address);
        req.smtp_port = static_cast<unsigned>(srv->port);
        req.smtp_auth = srv->isauth ? static_cast<AUTHMETHOD>(srv->authmethod) : SMTP_NOAUTH;
        // Cleared in each round, so the request for a server without login does not carry the name
        // and password of the server before it.
        std::memset(req.user_name, 0, sizeof req.user_name);
        std::memset(req.passwd, 0, sizeof req.passwd);
        if (srv->isauth) {
            copy_field(req.user_name, sizeof req.user_name, srv->username);
            copy_field(req.passwd, sizeof req.passwd, srv->passwd);
        }
        copy_field(req.from_addr, sizeof req.from_addr, srv->from_addr);
        // Copied again because smtp_send replaces the semicolons in this field.
        copy_field(req.to_addr, sizeof req.to_addr, info->to_addr);
        req.ssl_method = srv->ssl_method;
        tried = true;
        rc = smtp_send(&req, g_log);
        if (rc == 0) {
            MLOG(LOG_LEVEL_INFO, "%s", "Sending mail successed.");
            break;
        }
        MLOG(LOG_LEVEL_ERR, "Sending mail by server %s failed.(errorcode: %#x)", srv->address, rc);
    }
    std::memset(req.passwd, 0, sizeof req.passwd);
    if (!tried) MLOG(LOG_LEVEL_ERR, "%s", "No SMTP server was tried.");
    if (rc != 0) {
        MLOG(LOG_LEVEL_ERR, "%s", "Sending mail failed.");
        return kSendFailed;
    }
    return kOk;
}

int run(int argc, char **argv) {
    MAIL_TEXT text;
    int rc = parse_args(argc, argv, &text);
    if (rc != kOk) return rc;
    MLOG(LOG_LEVEL_INFO, "type  : %s", text.type);
    MLOG(LOG_LEVEL_INFO, "server: %s", text.server);
    MLOG(LOG_LEVEL_INFO, "eid   : %s", text.eid);
    MLOG(LOG_LEVEL_INFO, "level : %s", text.level);
    MLOG(LOG_LEVEL_INFO, "date  : %s", text.date);
    MLOG(LOG_LEVEL_INFO, "msg   : %s", text.msg);
    // Decided before the mail settings are read; the exit code is 0 although nothing is sent.
    if (strcasecmp(text.type, "mail") == 0) {
        MLOG(LOG_LEVEL_WARN, "%s", "Type is mine.");
        return kOk;
    }
    Settings settings;
    rc = mail_xml_get_config(&settings);
    if (rc != kOk) return rc;
    if (settings.mail != nullptr) {
        rc = mail_exec_mailcmd(settings.mail, &text);
        if (rc != kOk) MLOG(LOG_LEVEL_ERR, "%s", "Sending mail failed.");
        return rc;
    }
    return mail_send_smtp(settings.smtp, &text);
}

}  // namespace

int main(int argc, char **argv) {
    if (geteuid() != 0) {
        MLOG(LOG_LEVEL_ERR, "Not root. (uid=%d)", static_cast<int>(geteuid()));  // no log is open yet
        return kNotRoot;
    }
    MLOG(LOG_LEVEL_DETAIL, "%s", "user: root");
    // Set before the log is opened, so files created from here on give no rights to group and
    // others.
    umask(077);
    signal(SIGPIPE, SIG_IGN);  // a mail command that ends early must not end us
    // Each step runs only if the one before succeeded. A broken configuration is thus reported
    // with 6, 7 or 8 even when the command line is wrong as well.
    int rc = mail_xml_init();
    if (rc == kOk) rc = mail_log_init();
    if (rc == kOk) rc = run(argc, argv);
    MLOG(LOG_LEVEL_INFO, "return(%d)", rc);
    mail_xml_term();
    mail_log_term();
    return rc;
}

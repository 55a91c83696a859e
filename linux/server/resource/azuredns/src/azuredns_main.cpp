// vtqazuredns: the Azure DNS resource agent.
//
//   vtqazuredns --active|--deactive -r <resource> -g <group>
//
// Activation points the zone's A record set at this server's address and
// leaves the zone's name-server list in the resource's home folder for the
// monitor; deactivation deletes the record set when so configured. Every
// change goes through the Azure command-line runner (azuredns.h). The exit
// code is the result; the status text goes into the resource table under
// the type "azuredns".
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "azuredns.h"
#include "cs_dir.h"
#include "rsccmn.h"
#include "tracersc.h"
#include "vtqxml.h"

// Carries out one activation or deactivation per process. main reads the mode and names, loads the
// settings, picks the tool and builds the home path, in that order because each step needs values
// of the one before, then calls azuredns_start or azuredns_stop. A single static info record
// passes through all of them and also brings back the Azure error code that set_message prints.
// Every way out of main goes through finalize, which publishes the status text and returns the
// exit code.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

char kType[] = AZUREDNS_TYPE;
char kLevelPath[] = "/root/azuredns/log/level";
char kSizePath[] = "/root/azuredns/log/size";
RSCCMN_OPT kOpt{kType, kLevelPath, kSizePath};

// Has to run before finalize, which hands the text on and detaches. For 0 no text is set. Only the
// 42 case reads info, for the code the failed tool run left there.
void set_message(int ret, const AZUREDNS_INFO &info) {
    switch (ret) {
    case 0:
        break;
    case AZUREDNS_RET_PARAM:
        rsccmn_shmrm_sprintf("Parameter is invalid.");
        break;
    case AZUREDNS_RET_CONFIG:
        rsccmn_shmrm_sprintf("Failed to get the value from cluster configuration data.");
        break;
    case AZUREDNS_RET_TIMEOUT:
        rsccmn_shmrm_sprintf("Timeout occurred when Azure CLI command was executed.");
        break;
    case AZUREDNS_RET_CLIFAIL:
        rsccmn_shmrm_sprintf("%s (%s)", "Azure CLI command failed.", info.azErrCodeStr);
        break;
    case AZUREDNS_RET_NOCLI:
        rsccmn_shmrm_sprintf("Azure CLI command not found.");
        break;
    default:
        rsccmn_shmrm_sprintf("Internal error.");
        break;
    }
}

// The description is set while still attached, and the last trace comes before rsccmn_term. ret
// passes through unchanged, so main can return the call directly.
int finalize(const AZUREDNS_INFO &info, int ret) {
    rsccmn_shmrm_setdescript(info.rscname, info.grpname);
    rsccmn_shmrm_detach();
    TR(4, "return(ret=%d)", ret);
    rsccmn_term();
    return ret;
}

// A name from the command line: present, not an option word, fits its
// 32-byte field and may stand in a key path.
bool take_name(const char *value, char *dest, const char *opt) {
    // The dash check catches a forgotten value: in "-r -g grp" the word "-g" is refused as a
    // resource name instead of being taken for one.
    if (value == nullptr || value[0] == '-' || value[0] == '\0') {
        TR(1, "Invalid option. (%s ?)", opt);
        return false;
    }
    size_t n = std::strlen(value);
    // 31 characters plus the terminator fill the field, so 32 are refused. The copy below relies
    // on this.
    if (n >= AZUREDNS_NAME_SIZE) {
        TR(1, "Invalid option. (%s is longer than %d characters)", opt, AZUREDNS_NAME_SIZE - 1);
        return false;
    }
    // Besides its use in key paths, the resource name becomes the last part of the home folder's
    // path, and that folder is deleted with all its content.
    if (xmllib_check_name(value) != 0) {
        TR(1, "Invalid option. (%s holds a character a name cannot hold)", opt);
        return false;
    }
    std::memcpy(dest, value, n + 1);
    return true;
}

}  // namespace

extern "C" {

int azuredns_recursive_rmdir(const char *path) { return cs_rmdir(path, nullptr) == 0 ? 0 : 1; }

int azuredns_create_dir_recursive(const char *path) {
    std::string p(path);
    // Starting at 1 skips the leading slash, which would give an empty prefix. "/opt/a" is handled
    // as "/opt" and then "/opt/a"; the pass at pos == size covers the last part, which no slash
    // ends.
    for (size_t pos = 1; pos <= p.size(); ++pos) {
        if (pos != p.size() && p[pos] != '/') continue;
        std::string prefix = p.substr(0, pos);
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0) continue;
        // EEXIST is accepted because another process may create the folder between the stat and
        // this call.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            TR(1, "azuredns_start - mkdir is failed.");
            return AZUREDNS_RET_INTERNAL;
        }
    }
    return 0;
}

// Makes an empty home folder for the run, removing whatever stood at the path, so no login state
// or server list of an earlier run is left.
int azuredns_create_home_dir(const AZUREDNS_INFO *info) {
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link at this path is unlinked below and the
    // folder it points to is left alone.
    if (lstat(info->azureHomePath, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (azuredns_recursive_rmdir(info->azureHomePath) != 0) return AZUREDNS_RET_INTERNAL;
        } else if (unlink(info->azureHomePath) != 0) {
            TR(1, "azuredns_start - unlink(%s) is failed.", info->azureHomePath);
            return AZUREDNS_RET_INTERNAL;
        }
    }
    // The tool keeps its login tokens below its home: only root may enter it.
    std::string home(info->azureHomePath);
    size_t slash = home.find_last_of('/');
    // Parent folders get mode 0755 and only the last one 0700. A path directly below the root has
    // no parent to make.
    if (slash != std::string::npos && slash > 0 && azuredns_create_dir_recursive(home.substr(0, slash).c_str()) != 0)
        return AZUREDNS_RET_INTERNAL;
    if (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
        TR(1, "azuredns_start - mkdir is failed.");
        return AZUREDNS_RET_INTERNAL;
    }
    // mkdir may have passed with EEXIST, so the path is looked at again: it has to be a real
    // folder, not a link. chmod then sets the mode exactly, whatever the umask or an existing
    // folder had.
    if (lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || chmod(home.c_str(), 0700) != 0) {
        TR(1, "azuredns_start - chmod(%s) is failed.", info->azureHomePath);
        return AZUREDNS_RET_INTERNAL;
    }
    return 0;
}

// A folder that is already gone counts as a failure (99); the callers ignore or merely trace the
// result.
int azuredns_remove_home_dir(const AZUREDNS_INFO *info) {
    struct stat st {};
    if (lstat(info->azureHomePath, &st) != 0) {
        TR(1, "stat failed. (path=%s errno=%d)", info->azureHomePath, errno);
        return AZUREDNS_RET_INTERNAL;
    }
    if (azuredns_recursive_rmdir(info->azureHomePath) != 0) {
        TR(1, "azuredns_recursive_rmdir. (dir=%s)", info->azureHomePath);
        return AZUREDNS_RET_INTERNAL;
    }
    return 0;
}

int azuredns_save_dns_servers(const AZUREDNS_INFO *info, const char *text) {
    std::string path = std::string(info->azureHomePath) + "/" + AZUREDNS_DNSSERVERS_FILE;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_TRUNC drops an older list, so a shorter one leaves no old tail.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return AZUREDNS_RET_INTERNAL;
    size_t len = std::strlen(text);
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from done. An interrupted call is
    // repeated, and a return of 0 counts as failure so that the loop cannot spin. An empty text
    // leaves an empty file.
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return AZUREDNS_RET_INTERNAL;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a write error only at close, so its result counts too.
    return close(fd) == 0 ? 0 : AZUREDNS_RET_INTERNAL;
}

// Each failure undoes the steps already done: a failed login removes the folder, a failed create
// also logs out, and a failed add also deletes the new record set first. The delete needs the
// login, and the login state lies in the folder, which therefore goes last.
int azuredns_start(AZUREDNS_INFO *info) {
    int r = azuredns_create_home_dir(info);
    if (r != 0) {
        TR(1, "azuredns_start - azuredns_create_home_dir  failed. (ret=%d) [OUT]", r);
        return AZUREDNS_RET_INTERNAL;
    }
    r = cli_login(info);
    if (r != 0) {
        azuredns_remove_home_dir(info);
        TR(1, "azuredns_start - cli_login  failed. (ret=%d) [OUT]", r);
        return r;
    }
    // A record set of that name left by an earlier holder goes first.
    cli_deleteRecord(info);
    // The result of the delete above is not looked at, since there may have been no record set to
    // delete. A create that exits with an error replaces any code the delete left.
    r = cli_retry_execute(info, CLI_CMD_CREATE_RECORD);
    if (r != 0) {
        // Set before the clean-up runs, so that a failing logout cannot replace the code of the
        // create that set_message will show.
        info->denyUpdateAzErrCode = 1;
        cli_logout(info);
        azuredns_remove_home_dir(info);
        TR(1, "azuredns_start - cli_retry_execute failed. (ret=%d) [OUT]", r);
        return r;
    }
    r = cli_retry_execute(info, CLI_CMD_ADD_RECORD);
    if (r != 0) {
        info->denyUpdateAzErrCode = 1;
        cli_deleteRecord(info);
        cli_logout(info);
        azuredns_remove_home_dir(info);
        TR(1, "azuredns_start - cli_retry_execute failed. (ret=%d) [OUT]", r);
        return r;
    }
    char servers[AZUREDNS_DNSSERVERS_SIZE] = {};
    // The record is in place by now, so failures from here on are traced and the result stays 0.
    // The folder is kept because the saved list lies in it.
    r = cli_getDNSServer(info, servers, sizeof servers);
    if (r != 0) {
        TR(2, "azuredns_start - cli_getDNSServer failed. (ret=%d) [OUT]", r);
    } else if ((r = azuredns_save_dns_servers(info, servers)) != 0) {
        TR(2, "azuredns_start - azuredns_save_dns_servers failed. (ret=%d) [OUT]", r);
    }
    r = cli_logout(info);
    if (r != 0) TR(2, "azuredns_start - cli_logout  failed. (ret=%d)", r);
    return 0;
}

int azuredns_stop(AZUREDNS_INFO *info) {
    // Without the delete setting Azure is not contacted at all, and a folder that cannot be
    // removed does not change the result.
    if (info->deleteRecordSet == 0) {
        azuredns_remove_home_dir(info);
        return 0;
    }
    struct stat st {};
    if (stat(info->azureHomePath, &st) != 0)
        TR(1, "stat failed. (path=%s errno=%d)", info->azureHomePath, errno);
    // The Azure command-line tool keeps its login state in .azure below HOME, so removing it makes
    // the login that follows start afresh.
    std::string state = std::string(info->azureHomePath) + "/.azure";
    azuredns_recursive_rmdir(state.c_str());
    int r = cli_login(info);
    if (r != 0) {
        TR(1, "azuredns_stop - cli_login  failed. (ret=%d) [OUT]", r);
        // Leaves the home folder in place. Once the login has worked, later failures are only
        // traced and 0 is returned.
        return r;
    }
    r = cli_deleteRecord(info);
    if (r != 0) TR(2, "azuredns_stop - cli_deleteRecord  failed. (ret=%d)", r);
    r = cli_logout(info);
    if (r != 0) TR(2, "azuredns_stop - cli_logout  failed. (ret=%d)", r);
    r = azuredns_remove_home_dir(info);
    if (r != 0) TR(2, "azuredns_stop - azuredns_remove_home_dir  failed. (ret=%d)", r);
    return 0;
}

}  // extern "C"

int main(int argc, char **argv) {
    // Static storage starts out zeroed. The empty names tell the check after the option loop what
    // was not given, and denyUpdateAzErrCode starts at 0, so error codes are recorded.
    static AZUREDNS_INFO info;  // large: kept off the stack
    if (rsccmn_init(&kOpt) != 0) return finalize(info, AZUREDNS_RET_INTERNAL);
    rsccmn_shmrm_attach();
    // The smallest full call has six words: the program, the mode, and -r and -g with a value
    // each.
    if (argc < 6) {
        TR(1, "Invalid option. (argc=%d)", argc);
        set_message(AZUREDNS_RET_PARAM, info);
        return finalize(info, AZUREDNS_RET_PARAM);
    }
    bool active;
    if (strcasecmp(argv[1], "--active") == 0) {
        active = true;
    } else if (strcasecmp(argv[1], "--deactive") == 0) {
        active = false;
    } else {
        TR(1, "Invalid option.");
        set_message(AZUREDNS_RET_PARAM, info);
        return finalize(info, AZUREDNS_RET_PARAM);
    }
    for (int i = 2; i < argc; ++i) {
        bool is_r = strcasecmp(argv[i], "-r") == 0;
        bool is_g = strcasecmp(argv[i], "-g") == 0;
        if (!is_r && !is_g) {
            TR(2, "Invalid option. (argv[i] : %s)", argv[i]);
            continue;
        }
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!take_name(value, is_r ? info.rscname : info.grpname, is_r ? "-r" : "-g")) {
            set_message(AZUREDNS_RET_PARAM, info);
            return finalize(info, AZUREDNS_RET_PARAM);
        }
        // Skips the value just taken. Unknown words are traced and passed over, and a repeated
        // option overwrites the earlier name.
        ++i;
    }
    // The count alone does not prove both names: "--active -r a -r b" has six words but no group.
    if (info.rscname[0] == '\0' || info.grpname[0] == '\0') {
        TR(1, "Invalid option.");
        set_message(AZUREDNS_RET_PARAM, info);
        return finalize(info, AZUREDNS_RET_PARAM);
    }
    if (active)
        TR(4, "active   rsc:%s, grp:%s", info.rscname, info.grpname);
    else
        TR(4, "deactive rsc:%s, grp:%s", info.rscname, info.grpname);
    tracetell(info.rscname);

    int r = azuredns_xml_get_config(&info);
    if (r != 0) {
        set_message(r, info);
        TR(1, "azuredns_xml_get_config(%p) failed. (ret=%d)", static_cast<void *>(&info), r);
        return finalize(info, r);
    }
    r = select_azure_cli(&info);
    if (r != 0) {
        set_message(r, info);
        TR(1, "select_azure_cli(%p) failed. (ret=%d)", static_cast<void *>(&info), r);
        return finalize(info, r);
    }
    int n = std::snprintf(info.azureHomePath, sizeof info.azureHomePath, "%s/%s/%s", rsccmn_get_installpath(),
                          AZUREDNS_HOME_DIR, info.rscname);
    // snprintf returns the length the whole path needs, so 1024 or more means it was cut. A cut
    // path could name another folder, which azuredns_start would empty.
    if (n < 0 || static_cast<size_t>(n) >= sizeof info.azureHomePath) {
        TR(1, "home directory path is too long. (length=%d)", n);
        set_message(AZUREDNS_RET_INTERNAL, info);
        return finalize(info, AZUREDNS_RET_INTERNAL);
    }
    r = active ? azuredns_start(&info) : azuredns_stop(&info);
    set_message(r, info);
    return finalize(info, r);
}

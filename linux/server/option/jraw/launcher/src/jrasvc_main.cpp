// vtqjrasvc [JVM option ...]
//
// Starts the Java resource agent: finds a Java runtime through JAVA_HOME,
// loads its libjvm.so, creates a virtual machine (JNI 1.2) with the agent's
// class path and calls the static main(String[]) of the agent's main class
// with the agent's home directory <install>/ha/jra. Lives as long as that
// main runs. Progress lines go to standard output, each headed by clock()
// and a TAB; a wrong Java setting is also reported to syslog. Exit 0 when
// main returned normally and the virtual machine was destroyed, 1 otherwise.
//
// The program lives in <install>/ha/jra/bin: the agent's home is the folder
// above the one holding the program (its own path from /proc/self/exe), the
// install directory the platform's (walking up to the configuration).
#include <dlfcn.h>
#include <jni.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "vtq_base.h"

namespace {

typedef jint(JNICALL *CreateJavaVM_t)(JavaVM **, void **, void *);

struct LibPath {
    const char *path;
    int type;
};

// Searched in this order below JAVA_HOME.
const LibPath JVMLibPath[] = {
    {"jre/lib/amd64/server", 0}, {"lib/amd64/server", 0},  {"jre/lib/server", 0},
    {"lib/server", 0},           {"jre/lib/amd64/jrockit", 1}, {"lib/amd64/jrockit", 1},
    {nullptr, 0},
};

CreateJavaVM_t pJNI_CreateJavaVM = nullptr;

struct DLLFUNC {
    void **func;
    const char *name;
};
DLLFUNC DllFunc[] = {
    {reinterpret_cast<void **>(&pJNI_CreateJavaVM), "JNI_CreateJavaVM"},
    {nullptr, nullptr},
};

constexpr size_t kJavaHomeMax = 4096;
constexpr size_t kPathMin = 21;
constexpr size_t kPathMax = 4096;
constexpr int kMaxOptions = 64;
const char kMainClass[] = "com/zuv/jp/ha/trevalin/TrevalinMain";

std::string javahome_path;
std::string libjvm_path;
void *gplib = nullptr;

// One progress line: "<clock>\t:<text>".
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    printf("%d\t:", static_cast<int>(clock()));
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void setting_is_wrong() {
    openlog("vtqjrasvc", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "%s", "Setting is wrong.[Java install path]");
    closelog();
}

int get_java_env() {
    const char *jh = getenv("JAVA_HOME");
    if (jh == nullptr || *jh == '\0' || strlen(jh) > kJavaHomeMax) {
        say("can not get java home\n");
        setting_is_wrong();
        return 1;
    }
    javahome_path = jh;
    say("java home[%s]\n", javahome_path.c_str());
    struct stat st;
    if (stat(javahome_path.c_str(), &st) != 0) {
        say("java home stat error(%s)\n", javahome_path.c_str());
        setting_is_wrong();
        return 1;
    }
    unsigned type = st.st_mode & S_IFMT;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        say("java home(%s) st_mode error(%d)\n", javahome_path.c_str(), static_cast<int>(type));
        setting_is_wrong();
        return 1;
    }
    say("stat of java home(%x)(%x)\n", static_cast<unsigned>(st.st_mode), type);
    libjvm_path.clear();
    for (const LibPath *p = JVMLibPath; p->path != nullptr; ++p) {
        std::string cand = javahome_path + "/" + p->path + "/libjvm.so";
        struct stat ls;
        if (stat(cand.c_str(), &ls) == 0) {
            libjvm_path = cand;
            break;
        }
    }
    if (libjvm_path.empty()) {
        say("libjvm is not found.\n");
        say("libjvm:[%s]\n", libjvm_path.c_str());
        setting_is_wrong();
        return 1;
    }
    say("libjvm:[%s]\n", libjvm_path.c_str());
    return 0;
}

int load_lib() {
    gplib = dlopen(libjvm_path.c_str(), RTLD_LAZY);
    if (gplib == nullptr) {
        say("dlopen error\n");
        return 1;
    }
    for (DLLFUNC *f = DllFunc; f->func != nullptr; ++f) {
        *f->func = dlsym(gplib, f->name);
        if (*f->func == nullptr) {
            say("dlsym error\n");
            return 1;
        }
    }
    return 0;
}

void unload_lib() {
    if (gplib != nullptr) {
        say("call dlclose(gplib).\n");
        dlclose(gplib);
        gplib = nullptr;
    }
}

// Called by the runtime when it aborts. The library is not closed under the
// runtime's own feet: the process ends here and the system unmaps it.
void JNICALL myAbortHook() {
    say("call unload_lib().\n");
    _exit(1);
}

std::string own_path() {
    std::vector<char> buf(kPathMax + 2);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) return "";
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string parent(const std::string &path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos || s == 0) return "";
    return path.substr(0, s);
}

}  // namespace

int main(int argc, char **argv) {
    say("call get_java_env().\n");
    if (get_java_env() != 0) {
        say("java env error\n");
        return 1;
    }

    // <jra home>/bin/vtqjrasvc
    std::string self = own_path();
    if (self.size() < kPathMin || self.size() > kPathMax) {
        say("path error\n");
        return 1;
    }
    std::string jrahome = parent(parent(self));
    std::string install = vtq::install_dir();
    if (jrahome.empty() || install.empty()) {
        say("path error\n");
        return 1;
    }

    if (argc + 3 > kMaxOptions) {
        say("too many arguments\n");
        return 1;
    }

    std::vector<std::string> texts;
    texts.push_back("abort");
    for (int i = 1; i < argc; ++i) texts.push_back(argv[i]);
    texts.push_back("-Djava.library.path=" + jrahome + "/lib:" + install + "/lib");
    // only the agent's own jar: nothing from outside the install tree joins
    // the class path
    texts.push_back("-Djava.class.path=" + jrahome + "/bin/vtqjramain.jar");
    texts.push_back(jrahome);

    std::vector<JavaVMOption> options(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        options[i].optionString = texts[i].data();
        options[i].extraInfo = nullptr;
    }
    options[0].extraInfo = reinterpret_cast<void *>(&myAbortHook);

    JavaVMInitArgs vm_args;
    vm_args.version = JNI_VERSION_1_2;
    vm_args.nOptions = static_cast<jint>(options.size());
    vm_args.options = options.data();
    vm_args.ignoreUnrecognized = JNI_TRUE;

    say("call load_lib().\n");
    if (load_lib() != 0) {
        say("Failed to load_lib().\n");
        return 1;
    }
    for (size_t i = 0; i < texts.size(); ++i) say("%d:[%s]\n", static_cast<int>(i), texts[i].c_str());

    JavaVM *jvm = nullptr;
    JNIEnv *env = nullptr;
    say("call pJNI_CreateJavaVM().\n");
    if (pJNI_CreateJavaVM(&jvm, reinterpret_cast<void **>(&env), &vm_args) != 0) {
        say("cannot load JavaVM\n");
        return 1;
    }
    say("call FindClass().\n");
    jclass cls = env->FindClass(kMainClass);
    if (cls == nullptr) {
        say("cannot found class name\n");
        return 1;
    }
    say("call GetStaticMethodID().\n");
    jmethodID mid = env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)V");
    if (mid == nullptr) {
        say("cannot found method:%i\n", 0);
        return 1;
    }
    jstring home = env->NewStringUTF(jrahome.c_str());
    jclass strcls = env->FindClass("java/lang/String");
    jobjectArray args = strcls != nullptr && home != nullptr ? env->NewObjectArray(1, strcls, nullptr) : nullptr;
    if (args == nullptr) {
        say("exception occured\n");
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            env->ExceptionClear();
        }
        return 1;
    }
    env->SetObjectArrayElement(args, 0, home);
    say("call CallStaticVoidMethod().\n");
    env->CallStaticVoidMethod(cls, mid, args);
    if (env->ExceptionOccurred() != nullptr) {
        say("exception occured\n");
        env->ExceptionDescribe();
        env->ExceptionClear();
        return 1;
    }
    say("call DestroyJavaVM().\n");
    if (jvm->DestroyJavaVM() != 0) {
        say("failed to destory JavaVM\n");
        return 1;
    }
    say("call unload_lib().\n");
    unload_lib();
    return 0;
}

// A ping command that hangs in uninterruptible sleep: a parent waiting for
// its vfork child shows the state "D" until the child ends (SIGKILL ends it).
#include <unistd.h>

int main() {
    pid_t pid = vfork();
    if (pid == 0) {
        sleep(60);
        _exit(0);
    }
    return 0;
}

// Running test code and programs as an unprivileged user. Whole-system tests
// run as root and start each per-user program, or make each per-user request,
// from a child process that has become the test user: no supplementary
// groups, and the user's number as its real, effective and saved user and
// group (the test users' groups have the same numbers). Header-only, so that
// the tests of every folder can use it without linking anything.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tw::test {

// Makes the calling process (normally a child just forked) the user `uid`.
// Nothing changes when it is that user already. 0, or a negative errno.
inline int become_user(uid_t uid) {
    if (uid == geteuid())
        return 0;
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        return -errno;
    return 0;
}

// The exit code of a process from its wait status, or 128 + the signal that
// ended it.
inline int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Replaces the calling process (a child) with the program argv[0], given
// only PATH and the `env` entries ("NAME=value") as its environment. Ends
// the process with 127 when the program cannot be started.
[[noreturn]] inline void exec_with_env(const std::vector<std::string> &argv,
                                       const std::vector<std::string> &env) {
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// Runs body in a child process that has become `uid` and returns the child's
// exit code: what body returned, 99 when it could not become the user, 128 +
// the signal when one ended it.
inline int status_from_child_as(uid_t uid, const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (become_user(uid) != 0)
            _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return exit_code_of(status);
}

// Runs body in a child process that has become `uid` and returns the text
// body gave back; `if_not_user` when the child could not become the user, ""
// when it could not run at all.
inline std::string text_from_child_as(uid_t uid, const std::function<std::string()> &body,
                                      const std::string &if_not_user = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return "";
    }
    if (pid == 0) {
        close(out[0]);
        const std::string text = become_user(uid) == 0 ? body() : if_not_user;
        (void)!write(out[1], text.data(), text.size());
        _exit(0);
    }
    close(out[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return all;
}

// `sh -c command` as `uid`, with this process's environment; true when it
// exits 0.
inline bool shell_as(uid_t uid, const std::string &command) {
    return status_from_child_as(uid, [&] {
               execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
               return 127;
           }) == 0;
}

struct ProgramRun {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to its end with extra environment entries ("NAME=value"),
// optionally as another user (0: as this process); returns its exit code
// and what it printed. With `alone` the program sees only its own processes
// (a PID namespace with its own /proc): programs that look for running
// engines then ignore those of tests running beside this one.
inline ProgramRun run_program(const std::vector<std::string> &argv,
                              const std::vector<std::string> &env = {}, uid_t uid = 0,
                              bool alone = false) {
    int out[2], err[2];
    ProgramRun run;
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (alone) {
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
                _exit(97);
            pid_t inner = fork();
            if (inner != 0) {
                int status = 0;
                waitpid(inner, &status, 0);
                _exit(exit_code_of(status));
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(96);
        }
        if (uid != 0 && become_user(uid) != 0)
            _exit(99);
        exec_with_env(argv, env);
    }
    close(out[1]);
    close(err[1]);
    // Standard error is read once standard output has ended; the programs
    // run here print little to either.
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        run.out.append(buf, static_cast<size_t>(n));
    while ((n = read(err[0], buf, sizeof buf)) > 0)
        run.err.append(buf, static_cast<size_t>(n));
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = exit_code_of(status);
    return run;
}

} // namespace tw::test

/*
 * Runs a program to its end and hands back its exit status and everything it wrote, with JSON
 * helpers for reading and printing such answers. RunOrva forwards to RunProgram, which puts stdin,
 * stdout and stderr on memory files, forks, waits, and only then collects the output through
 * ReadAll. Files need no reader while the child runs, so large output cannot block it as a full
 * pipe would.
 */
#include "run_orva.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <json/json.h>

namespace orva::testing {

namespace {

bool SameName(const std::string& a, const std::string& b) {
    // The '=' is compared too: "TZ=UTC" replaces "TZ=CET" but not "TZX=1". Without an '=' nothing
    // matches.
    const size_t equals = a.find('=');
    return equals != std::string::npos && b.compare(0, equals + 1, a, 0, equals + 1) == 0;
}

}  // namespace

std::string ReadAll(int fd) {
    std::string text;
    // The child's writes moved the offset this descriptor shares with it, so reading would
    // otherwise begin at the end. A pipe cannot seek and is read from where it is.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

CommandResult RunOrva(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::string>& env) {
    return RunProgram(ORVA_BINARY, args, input, env);
}

CommandResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& input, const std::vector<std::string>& env) {
    CommandResult result;
    const int in = memfd_create("orva-stdin", MFD_CLOEXEC);
    const int out = memfd_create("orva-stdout", MFD_CLOEXEC);
    const int err = memfd_create("orva-stderr", MFD_CLOEXEC);
    if (in < 0 || out < 0 || err < 0 ||
        write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        lseek(in, 0, SEEK_SET) != 0) {
        result.err = std::string("memfd: ") + std::strerror(errno);
        return result;
    }
    // Everything is made before fork(): the child only calls execve.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const std::string& wanted : env) replaced = replaced || SameName(wanted, *entry);
        if (!replaced) environment.push_back(*entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // These pointers lead into the strings of `environment`, which must not change from here until
    // execve.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0) {
            _exit(126);
        }
        execve(binary.c_str(), argv.data(), envp.data());
        // Reached only when execve failed; _exit keeps the child from running the test process's
        // exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by a signal keeps status -1, yet its output is still collected.
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        result.out = ReadAll(out);
        result.err = ReadAll(err);
    }
    close(in);
    close(out);
    close(err);
    return result;
}

Json::Value ParseJson(const std::string& text, bool required) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Has to follow strictMode, which sets this to true and would refuse a root such as 3 or "x".
    builder["strictRoot"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string error;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) {
        if (required) ADD_FAILURE() << "not JSON: " << text << ": " << error;
        return Json::Value();
    }
    return value;
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

}  // namespace orva::testing

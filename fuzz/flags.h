// A target's own defaults for libFuzzer's flags, given from its
// LLVMFuzzerInitialize (which libFuzzer calls before it reads its flags).
// A flag the command line gives wins; in the ordinary builds' replay the
// flags are not inputs and are passed over.
#ifndef FUZZ_FLAGS_H
#define FUZZ_FLAGS_H

#include <cstring>
#include <vector>

namespace fuzz {

// Puts `flag` ("-name=value") first among the arguments unless one of them
// sets the same name.
inline void DefaultFlag(int* argc, char*** argv, const char* flag) {
    size_t name = strcspn(flag, "=") + 1;
    for (int i = 1; i < *argc; ++i) {
        if (strncmp((*argv)[i], flag, name) == 0) return;
    }
    static std::vector<char*> args;  // libFuzzer keeps the arguments for the run
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, const_cast<char*>(flag));
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
}

}  // namespace fuzz

#endif

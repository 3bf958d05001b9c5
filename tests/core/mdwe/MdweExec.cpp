// mdwe-exec <program> [arguments]: runs the program with no memory that is both writable and executable, as the
// tunnel host's unit (MemoryDenyWriteExecute=yes) runs it. Exits 77 where the kernel cannot refuse it.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_GET_MDWE 66
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: mdwe-exec <program> [arguments]\n");
        return 2;
    }
    if (::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) != 0) {
        std::fprintf(stderr, "mdwe-exec: the kernel cannot refuse writable executable memory: %s\n",
                     std::strerror(errno));
        return 77;
    }
    // The refusal must really hold, or the program's run proves nothing.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        std::fprintf(stderr, "mdwe-exec: a writable executable page was still granted\n");
        return 1;
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "mdwe-exec: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}

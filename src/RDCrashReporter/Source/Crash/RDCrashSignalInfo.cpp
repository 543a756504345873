/*
 * Turns signal numbers and signal codes into fixed names by scanning two constant tables from the
 * front, where the first match wins. The results point to string literals, so they stay valid for
 * the life of the process and must not be freed. A miss gives null, which the caller has to check
 * before using the name as a string.
 */
#include "RDCrashReporter/Source/Crash/RDCrashSignalInfo.h"

#include <csignal>
#include <iterator>

namespace {

struct SignalName {
    int signal;
    const char* name;
};

// Linux numbering; SIGIOT and SIGPOLL share their numbers with SIGABRT and SIGIO and come second, so never win.
constexpr SignalName signalNames[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},     {SIGIOT, "SIGIOT"},       {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},
    {SIGUSR2, "SIGUSR2"},     {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
    {SIGSTKFLT, "SIGSTKFLT"}, {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"},
    {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},
    {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGWINCH, "SIGWINCH"},   {SIGIO, "SIGIO"},         {SIGPOLL, "SIGPOLL"},     {SIGPWR, "SIGPWR"},
    {SIGSYS, "SIGSYS"},
};

// The signal is part of the key because code numbers repeat between signals: ILL_ILLOPC,
// SEGV_MAPERR and BUS_ADRALN are all 1. Every signal in the table below also has an entry for code
// 0, the value that kill() gives a signal it sends.
struct SignalCodeName {
    int signal;
    int code;
    const char* name;
};

// Only codes the kernel gives for a fault carry a name; the others (SI_TKILL of abort, SI_KERNEL of int3, ...) are
// written as "#" and their number.
constexpr SignalCodeName signalCodeNames[] = {
    {SIGILL, 0, "ILL_NOOP"},           {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"}, {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},
    {SIGILL, ILL_ILLADR, "ILL_ILLADR"}, {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"}, {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
    {SIGILL, ILL_PRVREG, "ILL_PRVREG"}, {SIGILL, ILL_COPROC, "ILL_COPROC"}, {SIGILL, ILL_BADSTK, "ILL_BADSTK"},
    {SIGFPE, 0, "FPE_NOOP"},           {SIGFPE, FPE_INTDIV, "FPE_INTDIV"}, {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},
    {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"}, {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"}, {SIGFPE, FPE_FLTUND, "FPE_FLTUND"},
    {SIGFPE, FPE_FLTRES, "FPE_FLTRES"}, {SIGFPE, FPE_FLTINV, "FPE_FLTINV"}, {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
    {SIGSEGV, 0, "SEGV_NOOP"},         {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"}, {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
    {SIGBUS, 0, "BUS_NOOP"},           {SIGBUS, BUS_ADRALN, "BUS_ADRALN"}, {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
    {SIGBUS, BUS_OBJERR, "BUS_OBJERR"}, {SIGTRAP, 0, "#0"},                {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"},
    {SIGTRAP, TRAP_TRACE, "TRAP_TRACE"}, {SIGABRT, 0, "#0"},
};

} // namespace

// A lookup of SIGIOT returns "SIGABRT", because both have the same number and the SIGABRT entry is
// reached first.
const char* rdcrash_async_signal_signame(int signal) {
    for (const SignalName& entry : signalNames) {
        if (entry.signal == signal) {
            return entry.name;
        }
    }
    return nullptr;
}

// Both numbers must match: SIGSEGV with SEGV_ACCERR gives "SEGV_ACCERR", while SIGABRT with
// SI_TKILL gives null, since the only code listed for SIGABRT is 0.
const char* rdcrash_async_signal_sigcode(int signal, int code) {
    for (const SignalCodeName& entry : signalCodeNames) {
        if (entry.signal == signal && entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

#pragma once
// What a call of the module does about the process it runs in, before its
// work. At every call, oneTBB's concurrency and the library's thread pools
// are fitted to the threads the process can start now
// (vorlant_base/threads.hpp), so that a process held to a few threads draws
// on those it has, on its calling thread alone if need be. The allocator
// policy (vorlant_base/allocator.hpp) changes the whole process, so it is
// its owner's: the `vorlant` command (cli_main) applies it unless
// VORLANT_ALLOCATOR_POLICY says otherwise; a call through the module applies
// only what that variable asks for.

namespace vorlant_python {

enum class Caller {
    Module,   // a function of the module called from Python code
    Command,  // cli_main, the `vorlant` command
};

void fit_process_for_call(Caller caller) noexcept;

}  // namespace vorlant_python

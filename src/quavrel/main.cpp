/*
 * Runs the program once and turns its outcome into the exit status: what execute returns, the code
 * a FatalError carries, or 1 for other standard exceptions.
 */
#include <exception>
#include <new>
#include <string>

#include "run.h"

int main(int argc, char** argv) {
    // Declared outside the try block, so it outlives the Run that refers to it and the handlers
    // can still print.
    quavrel::app::Console console;
    try {
        quavrel::app::Run run(console);
        const int code = run.execute(argc, argv);
        console.flush();
        return code;
    } catch (const quavrel::app::FatalError& e) {
        console.flush();
        // Every reason for a refused or failed run belongs on the error stream.
        console.print(quavrel::app::Stream::Err, e.what());
        return e.exit_code();
    } catch (const std::bad_alloc&) {
        console.flush();
        console.print(quavrel::app::Stream::Err, "Unable to allocate memory\n");
        return 1;
    } catch (const std::exception& e) {
        console.flush();
        console.print(quavrel::app::Stream::Err, std::string("quavrel: ") + e.what() + "\n");
        return 1;
    }
}

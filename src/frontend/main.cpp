/*
 * Runs one Encoder and turns its exceptions into a message and an exit code, flushing the console
 * before the error text. The bad_alloc handler precedes that of its base class std::exception,
 * which would otherwise catch it.
 */
#include <exception>
#include <new>
#include <string>

#include "frontend/encoder.h"

int main(int argc, char** argv) {
    quavrel::Console console;
    try {
        quavrel::Encoder encoder(console);
        const int code = encoder.run(argc, argv);
        console.flush();
        return code;
    } catch (const quavrel::FatalError& e) {
        console.flush();
        console.print(e.stream(), e.what());
        return e.exit_code();
    } catch (const std::bad_alloc&) {
        console.flush();
        console.print(quavrel::Stream::Out, "Unable to allocate memory\n");
        return 1;
    } catch (const std::exception& e) {
        console.flush();
        console.print(quavrel::Stream::Err, std::string("quavrel: ") + e.what() + "\n");
        return 1;
    }
}

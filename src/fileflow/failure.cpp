/*
 * Rethrows a captured exception and lets the first handler matching its type choose the words.
 */
#include "failure.h"

#include <new>

#include "file_io.h"
#include "image.h"
#include "zGlobal.h"
#include "zHighlightRemoval.h"

namespace orvanel {

std::string failureReason(const std::exception_ptr& failure, std::string& file) {
    try {
        // The pointer must not be null; processFile passes current_exception() from inside a
        // handler.
        std::rethrow_exception(failure);
    } catch (const FileError& e) {
        // Replaces the job's input name, which processFile sets beforehand.
        file = e.path();
        return e.what();
    } catch (const ImageError& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base, which would return only the library's terse
        // text.
        return "out of memory (the image needs more memory than this machine can give)";
    } catch (const zRemovalCancelled&) {
        return "stopped by a signal before the removal ended; nothing was written";
    } catch (const zAssertionError& e) {
        return std::string("internal error, please report it: ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace orvanel

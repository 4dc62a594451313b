#ifndef ORVANEL_FILEFLOW_FILE_FLOW_H
#define ORVANEL_FILEFLOW_FILE_FLOW_H

// One image file through the removal into its output files: the flow the
// command-line tool runs for each input and Python's process_file runs for
// its one. A front end describes the work as a FileJob, and a FileControl
// of its own takes what the flow reports (progress, warnings, a failure)
// and answers whether to stop; the flow neither prints nor knows a command
// line. Every output is written to a temporary file and renamed into place
// only when all of them are complete, so a failure or a stop leaves every
// existing file as it was.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_io.h"
#include "image.h"

namespace orvanel {

// A job that cannot be run as described (an output name without a known
// extension, a depth its format cannot hold, two outputs that are one
// file): the front end's mistake, which the tool reports as a usage error
// and process_file as ValueError.
struct JobError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What an output file holds.
enum class Content {
    Diffuse,       // the removal's result
    SpecularFree,  // the specular-free image it compares against
    Specular,      // what was removed: input - diffuse, clamped at 0
};

struct FileOutput {
    std::string path;  // "-": standard output
    Format format = Format::Png;
    Content content = Content::Diffuse;
    bool haveDepth = false;  // else the format's default for the input's depth
    Depth depth = Depth::U8;
    int quality = kQualityNotGiven;  // JPEG's, or WebP's lossy quality: 1-100 or kQualityNotGiven
};

// Files by identity, each with a name of its own (the input it stands
// for), looked up as sameFile compares: two files that both exist are one
// when their device and inode are, otherwise when their resolved paths
// are. A look-up finds the first file added that matches, in constant
// time, so that checking every output of a batch of thousands against
// every input costs each file a few system calls.
class FileTable {
public:
    void add(const FileIdentity& id, const std::string& name);
    // The name `id`'s file was added under first, or "" when it was not.
    std::string find(const FileIdentity& id) const;

private:
    struct Entry {
        std::size_t order;
        std::string name;
    };
    using Key = std::pair<unsigned long long, unsigned long long>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    std::size_t next_ = 0;
    std::unordered_map<Key, Entry, KeyHash> byInode_;       // the files that existed when added
    std::unordered_map<std::string, Entry> byPathMissing_;  // those that did not
    std::unordered_map<std::string, Entry> byPath_;         // all of them
};

struct FileJob {
    std::string input;  // "-": standard input
    // The main output first, then the side outputs; they are replaced in
    // the reverse order, so that the main output is the last.
    std::vector<FileOutput> outputs;
    std::string engine;  // a name zEngineKnown takes; empty: zEngineDefault()
    // Threads for the engine: 0 the number that pays for the size
    // (zFastAutomaticThreads); more than zUsableThreads() are capped there.
    int threads = 0;
    // With threads 0, the most the automatic count may take (0: no limit):
    // a job of a batch that runs several at once takes its share.
    int threadShare = 0;
    // PFM samples are scaled by 1/255 on reading (and by 255 on writing)
    // unless taken as stored: 1 (the convention of other tools) or 255.
    int floatRange = 1;
    bool noClobber = false;    // an existing output is kept: the job is skipped
    bool trace = false;        // the removal's trace goes to FileControl::trace
    bool keepMetadata = true;  // the input's ICC profile and orientation go to the outputs
    // Files no output may replace, by identity (a batch's inputs, added
    // once for the whole run); null: the job's own input.
    const FileTable* protectedInputs = nullptr;
};

// What a front end does with the flow's reports. Every hook has a default
// that does nothing (or never stops); all are called on the thread that
// runs processFile.
class FileControl {
public:
    virtual ~FileControl() = default;
    // Pieces of the removal's trace, when the job asks for it.
    virtual void trace(const char* text);
    // Around the removal itself: a front end with a progress display or
    // signals of its own sets them up here. removalEnds may throw
    // zRemovalCancelled (a stop that came as the removal ended).
    virtual void removalBegins();
    virtual void removalEnds(bool succeeded);
    virtual void passDone(int pass, int passes);
    // The steps around the removal, for a front end that shows them: the
    // input is about to be read and decoded (Reading, `file` the input's
    // shown name), an output to be encoded and written (Writing, the
    // output's shown name; once for each output, the main one last).
    enum class Step { Reading, Writing };
    virtual void stepBegins(Step step, const std::string& file);
    // True stops the file (zRemovalCancelled, nothing left behind): asked
    // between the removal's sweeps with `often` true (it may answer from
    // its last look), and once more before the outputs are put in place
    // with `often` false.
    virtual bool stopRequested(bool often);
    // How the work is done (the threads), for a front end that says so.
    virtual void note(const std::string& text);
    // What a reader or writer left out of a sound file, an all-dark input.
    virtual void warning(const std::string& file, const std::string& what);
    // The file that failed and why (failureReason's words).
    virtual void failed(const std::string& file, const std::string& reason);
    // With noClobber: `output` exists, so the job was skipped.
    virtual void skipped(const std::string& input, const std::string& output);
    // The job is done: its input's size and the seconds it took.
    virtual void finished(const FileJob& job, int width, int height, double seconds);
};

enum class FileOutcome { Done, Skipped, Failed };

// Runs the job. A failure of the file (it cannot be read, decoded or
// written, memory runs out) goes to control.failed and gives Failed, with
// nothing of the outputs left behind. A stop (zRemovalCancelled) and a
// JobError are thrown: they end more than the file.
FileOutcome processFile(const FileJob& job, FileControl& control);

// The output at `path` holding `content`, in the format its extension
// names; throws JobError (the tool's wording) for an unknown extension or
// a depth the format cannot hold.
FileOutput plannedOutput(const std::string& path, Content content, bool haveDepth, Depth depth, int quality);
// Throws JobError unless `format` stores `depth`; `what` names the output.
void checkDepth(Format format, bool haveDepth, Depth depth, const std::string& what);
// Throws JobError when two of the outputs name one file.
void checkOutputsDistinct(const std::vector<FileOutput>& outputs);

// "-" stands for standard input as an input and standard output as an
// output; the names messages give them.
bool isStdio(const std::string& path);
std::string shownName(const std::string& path, bool output);

}  // namespace orvanel

#endif

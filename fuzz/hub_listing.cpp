// Listings of the model hub, answered by a stub transport: the input holds the bodies of the
// successive listing requests, separated by "\n%%\n" (later requests get "[]"). A body may
// start with "@NNN " to answer with that status instead of 200.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "foundation/HubFiles.hpp"
#include "sonaveil/foundation/DecodingError.hpp"
#include "sonaveil/foundation/DownloadUtils.hpp"

using sonaveil::DownloadUtils;

namespace {

// The bodies are served in order through `next`, and `requests` counts calls to the stub; `run`
// resets both, so each of the three listings reads the bodies from the first.
struct Responses {
    std::vector<std::string_view> bodies;
    std::size_t next = 0;
    int requests = 0;
};

// The stub is installed as a plain function, so it reaches the input through this pointer, which
// is set only while one input runs.
Responses* current = nullptr;

platform::net::ResponseHead answer(const std::string& url,
                                   const platform::net::GetHandlers& handlers) {
    // A listing that keeps asking past 64 requests, for instance by paging without end, counts as
    // a finding.
    if (++current->requests > 64) fuzz::fail("more than 64 requests for one listing");
    std::string_view body = current->next < current->bodies.size()
                                ? current->bodies[current->next++]
                                : std::string_view("[]");
    platform::net::ResponseHead head;
    head.status = 200;
    head.url = url;
    // "@404 gone" answers status 404 with body "gone": the five bytes of the "@", three digits and
    // the space are dropped.
    if (body.size() >= 5 && body[0] == '@') {
        head.status = (body[1] - '0') * 100 + (body[2] - '0') * 10 + (body[3] - '0');
        body.remove_prefix(5);
    }
    head.contentLength = body.size();
    // A head handler that returns false ends the exchange before any body is delivered.
    if (handlers.onHead && !handlers.onHead(head)) return head;
    // In two pieces, as a network would deliver it.
    if (handlers.onBody) {
        // A 7-byte body arrives as 3 then 4 bytes; an empty body arrives as two empty pieces.
        handlers.onBody(body.substr(0, body.size() / 2));
        handlers.onBody(body.substr(body.size() / 2));
    }
    return head;
}

void checkListed(const std::vector<DownloadUtils::RepoFile>& files) {
    for (const auto& file : files) {
        if (!sonaveil::hub::isSafeRelativePath(file.path)) {
            fuzz::fail("an unsafe path was listed: " + file.path);
        }
    }
}

template <class F>
void run(Responses& responses, F listing) {
    responses.next = 0;
    responses.requests = 0;
    std::vector<DownloadUtils::RepoFile> files;
    try {
        listing(files);
        checkListed(files);
    } catch (const DownloadUtils::HuggingFaceDownloadError&) {
    } catch (const sonaveil::DecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The transport is installed once per process, before the first listing.
    static const bool installed = [] {
        DownloadUtils::setTransportForTesting(&answer);
        return true;
    }();
    (void)installed;

    Responses responses;
    std::string_view rest = fuzz::asText(data, size);
    // At most 16 bodies are taken; any bytes after the sixteenth section are ignored.
    for (int k = 0; k < 16 && !rest.empty(); ++k)
        responses.bodies.push_back(fuzz::nextSection(rest));
    current = &responses;
    const auto repo = sonaveil::Repo::parakeetV3;
    run(responses,
        [&](auto& files) { DownloadUtils::listRepoFiles(repo, "", std::nullopt, {}, files); });
    run(responses, [&](auto& files) {
        DownloadUtils::listRepoFiles(repo, "", std::string_view("offline"), {"Encoder"}, files);
    });
    run(responses,
        [&](auto& files) { DownloadUtils::listSubdirectoryFiles("offline", repo, {}, files); });
    // Cleared so the pointer never outlives the local `responses`.
    current = nullptr;
    return 0;
}

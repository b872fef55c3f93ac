/*
 * Compresses the streams of a patch, one thread each and all with the same window size, and
 * decompresses them in one of two ways. DecompressSmall handles a small frame in a single call.
 * TZstdStreamReader works incrementally from a file range: it keeps its own offset and refills a
 * fixed input buffer with pread, so it never depends on the descriptor's position. Input it has
 * read but not yet decompressed stays in the state between Read calls.
 */
#include "common/delta/ZstdStreams.h"

#include <zstd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "common/base/KmException.h"
#include "common/base/SysError.h"
#include "common/files/FileSystem.h"

namespace km {
namespace {

struct TCCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct TDCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string Compress(std::string_view data, int level) {
    const std::unique_ptr<ZSTD_CCtx, TCCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) {
        throw Exception("zstd: out of memory");
    }
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kStreamWindowLog);
    // ZSTD_compressBound gives the largest possible output, so a single ZSTD_compress2 call into
    // out never runs short; out is then shrunk to the real size.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t size =
        ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(size)) {
        throw Exception(std::string("zstd: ") + ZSTD_getErrorName(size));
    }
    out.resize(size);
    return out;
}

}  // namespace

std::vector<std::string> CompressStreams(const std::vector<std::string_view>& streams, int level) {
    std::vector<std::string> out(streams.size());
    std::vector<std::exception_ptr> errors(streams.size());
    std::vector<std::thread> threads;
    threads.reserve(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        // Each thread writes only its own out[i] and errors[i], so no lock is needed. All threads
        // are joined before any error is rethrown, so none outlives the vectors it captures.
        threads.emplace_back([&, i] {
            try {
                out[i] = Compress(streams[i], level);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The first error in stream order is raised, even if a later stream failed earlier in time.
    for (const std::exception_ptr& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    return out;
}

std::optional<std::string> DecompressSmall(std::string_view frame, size_t limit) {
    std::string out(limit, '\0');
    // Content longer than limit is an error for ZSTD_decompress and yields nothing; limit bytes
    // are allocated whatever the frame's size.
    const size_t size = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(size)) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

struct TZstdStreamReader::TState {
    int Fd;
    int64_t Offset;
    int64_t End;
    std::vector<char> In;
    ZSTD_inBuffer Buffer{nullptr, 0, 0};
    std::unique_ptr<ZSTD_DCtx, TDCtxFree> Ctx;
};

TZstdStreamReader::TZstdStreamReader(int fd, int64_t offset, int64_t length)
    : fState(new TState{fd,
                        offset,
                        offset + length,
                        std::vector<char>(ZSTD_DStreamInSize()),
                        {nullptr, 0, 0},
                        nullptr}) {
    // A failed context is not raised here; every Read reports it instead.
    fState->Ctx.reset(ZSTD_createDCtx());
    if (fState->Ctx) {
        ZSTD_DCtx_setParameter(fState->Ctx.get(), ZSTD_d_windowLogMax, kStreamWindowLog);
    }
}

TZstdStreamReader::~TZstdStreamReader() = default;

std::string TZstdStreamReader::Read(unsigned char* out, size_t size) {
    TState& s = *fState;
    if (!s.Ctx) {
        return "zstd: out of memory";
    }
    ZSTD_outBuffer output{out, size, 0};
    while (output.pos < output.size) {
        if (s.Buffer.pos == s.Buffer.size) {
            if (s.Offset >= s.End) {
                return "the patch ends early";
            }
            // Capped at what remains of the range, so no byte after End is ever read.
            const auto want = static_cast<size_t>(
                std::min<int64_t>(s.End - s.Offset, static_cast<int64_t>(s.In.size())));
            ssize_t n;
            do {
                n = Fs().Pread(s.Fd, s.In.data(), want, s.Offset);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                return SysErrorMessage(errno);
            }
            // A file shorter than offset plus length ends up here.
            if (n == 0) {
                return "the patch ends early";
            }
            s.Offset += n;
            s.Buffer = {s.In.data(), static_cast<size_t>(n), 0};
        }
        // A call may consume input without filling any output, so the loop runs until size bytes
        // are made.
        const size_t rc = ZSTD_decompressStream(s.Ctx.get(), &output, &s.Buffer);
        if (ZSTD_isError(rc)) {
            return std::string("zstd: ") + ZSTD_getErrorName(rc);
        }
    }
    return {};
}

}  // namespace km

#include "support/TreeCheck.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/base/TextUtil.h"
#include "common/files/SafeName.h"
#include "support/FuzzCheck.h"

namespace kmfuzz {

void CheckTreeIsPlain(const std::string& folder) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string path = it->path().string();
        FuzzCheck(!km::HasControlByte(it->path().filename().string()),
                  "a name with a control byte: " + km::PrintableText(path));
        struct stat st {};
        FuzzCheck(::lstat(path.c_str(), &st) == 0, "cannot look at " + path);
        FuzzCheck(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode),
                  "neither a folder nor a plain file: " + path);
        FuzzCheck((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0,
                  "a set-uid, set-gid or sticky bit: " + path);
        FuzzCheck((st.st_mode & (S_IWGRP | S_IWOTH)) == 0, "writable by group or others: " + path);
    }
    FuzzCheck(!error, "cannot walk " + folder + ": " + error.message());
}

}  // namespace kmfuzz

// A private temporary folder (mode 0700) that is removed with everything
// in it when the object goes; symbolic links inside are removed, never
// followed.
#pragma once

#include <string>

namespace Corvalde::Installer::Testing {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    // Path() + "/" + name.
    std::string File(const std::string& name) const;
    // Writes bytes to a file in the folder; returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const;
    // The whole file; empty when it cannot be read.
    static std::string Read(const std::string& path);

private:
    std::string path_;
};

}  // namespace Corvalde::Installer::Testing

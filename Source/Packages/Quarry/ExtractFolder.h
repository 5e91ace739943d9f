// The folder an extraction writes into; its rules open ExtractFolder.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Corvalde::Quarry {

class ExtractFolder {
public:
    struct Node;

    // A file on its way: its folder, its final name and its temporary.
    struct Pending {
        Node* folder = nullptr;
        std::string name;       // the last component as the archive spells it
        std::string temporary;  // in the same folder
        int descriptor = -1;    // the temporary, open for writing
    };

    ExtractFolder();
    ~ExtractFolder();
    ExtractFolder(const ExtractFolder&) = delete;
    ExtractFolder& operator=(const ExtractFolder&) = delete;

    // Makes the folder and its missing parents, then opens it. The path is
    // the caller's and is used as given (a link in it is followed). False
    // with the reason.
    bool Open(const std::string& path, std::string& why);
    // Enters the folders of relative (components split at '/' and '\';
    // empty and "." ones skipped, ".." steps back), making the missing
    // ones, and checks that the last component (put in last) can become a
    // regular file. Null with the reason.
    Node* Enter(const std::string& relative, std::string& last, std::string& why);
    // Checks the name again and creates its temporary in folder. False with
    // the reason.
    bool Create(Node* folder, const std::string& last, Pending& out, std::string& why);
    // Closes the temporary and renames it over the final name, resolved
    // again now. False with the reason, the temporary removed.
    bool Commit(Pending& file, std::string& why);
    // Closes and removes the temporary.
    void Discard(Pending& file);

    // Folder descriptors kept open at most (tests lower it).
    void SetDescriptorLimit(uint32_t limit) { limit_ = limit; }

private:
    int Descriptor(Node* node);
    void List(Node* node);
    // The entry that a component names: exactly, else ignoring ASCII case.
    const std::pair<const std::string, uint8_t>* Find(Node* node, const std::string& component);
    void Remember(Node* node, const std::string& name, uint8_t kind);
    void Evict();

    std::mutex mutex_;
    std::unique_ptr<Node> root_;
    uint32_t open_ = 0;
    uint32_t limit_ = 128;
    uint64_t serial_ = 0;
};

}  // namespace Corvalde::Quarry

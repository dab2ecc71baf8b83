// What the program knows about one smart card reader, and the reader list
// interface with its two implementations' common shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Texts are UTF-8 inside the program; an absent text is std::nullopt.
struct ReaderInfo {
    std::optional<std::string> Name;
    std::optional<std::string> Product;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> InstanceId;
    std::optional<std::string> Service;
    int32_t Id = 0;
    int32_t Monitored = 0;
    int32_t Removed = 0;
};

// Result codes of the reader lists.
enum : int {
    kReaderOk = 0,
    kReaderBadArgument = 3,  // bad argument or no such reader
    kReaderNotOffered = 10,  // operation not offered by this kind of list
};

// The reader list interface; slot order as the operations are listed.
class IReader {
public:
    virtual ~IReader() = default;
    virtual void Refresh() = 0;
    virtual unsigned GetCount() const = 0;
    virtual ReaderInfo* GetAt(unsigned index) const = 0;
    virtual bool AnyMonitored() const = 0;
    virtual bool AnyRemoved() const = 0;
    virtual int Remove(int32_t id) = 0;
    virtual int Add(const ReaderInfo* reader) = 0;
    virtual int IsLive() const = 0;
};

// Where the shipment projection's warning lines go. A sink receives each line
// whole; StreamWarningSink may be shared by any number of threads.
#pragma once

#include <cstdio>
#include <string_view>

namespace harbrook::sync::shopify_projection {

// Receives warning lines. Each call carries one complete line, its closing
// newline included, so a sink never has to join pieces.
class WarningSink {
  public:
    virtual ~WarningSink() = default;
    virtual void write_line(std::string_view line) = 0;
};

// Writes each line to a C stream with a single fwrite. The stream's own lock
// is held for the whole call, so lines written from several threads at once
// come out whole and never interleave. The stream is borrowed, not owned.
class StreamWarningSink final : public WarningSink {
  public:
    explicit StreamWarningSink(std::FILE* stream) : stream_(stream) {}
    void write_line(std::string_view line) override;

  private:
    std::FILE* stream_;
};

}  // namespace harbrook::sync::shopify_projection

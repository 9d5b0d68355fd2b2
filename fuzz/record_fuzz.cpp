// libFuzzer target for the reader of pbview recordings: any bytes are read
// record by record until the end, a truncation or a corruption, never past
// them; every stop names an offset inside the file, and the reader never goes
// backwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "recording/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    recording::RecordReader reader(data, size);
    recording::Record record;
    uint64_t last = 0;
    for (;;) {
        const auto read = reader.next(record);
        if (read != recording::RecordReader::Read::record) {
            if (read != recording::RecordReader::Read::end &&
                reader.error().rfind("offset ", 0) != 0) {
                std::abort();
            }
            break;
        }
        if (reader.offset() <= last || reader.offset() > size ||
            record.payload + record.size > data + size) {
            std::abort();
        }
        last = reader.offset();
    }
    return 0;
}

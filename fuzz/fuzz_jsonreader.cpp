// Service replies as any bytes at all, through the JSON reader.
#include "FuzzSupport.h"
#include "data/JsonReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(fuzz::inputBytes(data, size));
    bool ok = false;
    const QVariant whole = JsonReader::parse(text, ok);

    // A read never stops beyond the end of the text: QString::at past the
    // end is not caught by the sanitizers in a release Qt.
    int position = 0;
    bool stepOk = true;
    const QVariant value = JsonReader::parseValue(text, position, stepOk);
    FUZZ_CHECK(position >= 0 && position <= text.size());
    if (!text.isEmpty())
        FUZZ_CHECK(stepOk == ok && value == whole);
    return 0;
}

// What the conversion needs of charset detection (the detectors' own
// interface is in content_operator.h).
#ifndef TEXT_EDITOR_DETECTION_H_
#define TEXT_EDITOR_DETECTION_H_

#include <cstddef>

#include "text-editor/content_operator.h"

namespace TEXT_EDITOR {

// The bytes ICU's detector sees of a text: its first 1023. A detecting
// conversion and the candidates of an open with details both look at these.
constexpr size_t kDetectionSampleSize = 1023;
// The size of that sample of a text of cbText bytes.
size_t Detection_Sample_Size(size_t cbText);

// The charset name of ICU's best match for the sample of cbData bytes at
// pData, or null (an empty text, no match, a name the program does not
// know): the name under which libiconv converts those bytes, a constant
// that outlives the detector.
const char *Detect_Encoding(const char *pData, size_t cbData);

}  // namespace TEXT_EDITOR

#endif  // TEXT_EDITOR_DETECTION_H_

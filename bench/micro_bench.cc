// Codec, converter and request-parser benchmarks, each beside a peer that
// does the same work in the same run:
//   base64_encode, base64_decode   program vs OpenSSL's EVP_EncodeBlock and
//                                  EVP_DecodeBlock, 10 MiB of bytes
//   convert_*                      Convert_Content vs one raw GNU libiconv
//                                  call and the C library's iconv, 10 MiB of
//                                  text, the directions open and save use
//   parse_form                     the request parser vs cgicc, a urlencoded
//                                  save body of about 15 MB
//   utf8_check_*, utf8_to_latin1   each form of the UTF-8 scans that the
//                                  processor runs (plain, SSE2, AVX2) on
//                                  10 MiB of ASCII, Latin-1 and wider text
// Before anything is timed every pair is run once and its outputs compared
// byte for byte; a difference ends the program with status 1, so the peers
// are known to compute the same thing.
//
//   bench_micro [--smoke] [google benchmark flags]
// --smoke uses inputs of a few KiB and two iterations per benchmark, for the
// test suite: it keeps the benchmarks building and their checks passing.
#include <benchmark/benchmark.h>
#include <cgicc/CgiInput.h>
#include <cgicc/Cgicc.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_text.h"
#include "bench/glibc_iconv.h"
#include "platform/linux/request_parser.h"
#include "text-editor/content_operator.h"
#include "text-editor/fast_path_utf8.h"

// GNU libiconv's header, as the program itself uses it.
#include <iconv.h>
#if !defined(_LIBICONV_VERSION)
#error "iconv.h must be GNU libiconv's header"
#endif

namespace {

constexpr size_t kFullSize = 10485760;  // 10 MiB, the largest file the program reads
constexpr size_t kSmokeSize = 4097;     // not a multiple of 3: Base64 padding is exercised

// ---------------------------------------------------------------------------
// Peers

std::string OpenSSL_Encode(const std::string &strInput) {
  std::string strOut;
  strOut.resize((strInput.size() + 2) / 3 * 4);
  // EVP_EncodeBlock also writes a NUL after the text, at strOut[size()].
  const int cbOut = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&strOut[0]),
                                    reinterpret_cast<const unsigned char *>(strInput.data()),
                                    static_cast<int>(strInput.size()));
  strOut.resize(cbOut < 0 ? 0 : static_cast<size_t>(cbOut));
  return strOut;
}

// EVP_DecodeBlock counts the bytes that the padding stands for; they are
// dropped here so that the result is the decoded bytes alone.
std::string OpenSSL_Decode(const std::string &strInput) {
  std::string strOut;
  strOut.resize(strInput.size() / 4 * 3);
  const int cbOut = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&strOut[0]),
                                    reinterpret_cast<const unsigned char *>(strInput.data()),
                                    static_cast<int>(strInput.size()));
  if (cbOut < 0) return std::string();
  size_t cbKeep = static_cast<size_t>(cbOut);
  for (size_t i = strInput.size(); i > 0 && strInput[i - 1] == '=' && cbKeep > 0; --i) --cbKeep;
  strOut.resize(cbKeep);
  return strOut;
}

// One raw GNU libiconv conversion into a caller's buffer, with discard mode
// as the program sets it: what the library costs without the program around
// it. Returns the bytes written, or -1.
long long Libiconv_Convert(const char *pszFrom, const char *pszTo, const std::string &strIn,
                           std::vector<char> &vecOut) {
  iconv_t cd = iconv_open(pszTo, pszFrom);
  if (cd == reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1))) return -1;
  int iDiscard = 1;
  iconvctl(cd, ICONV_SET_DISCARD_ILSEQ, &iDiscard);
  const char *pszInBuf = strIn.data();
  size_t cbInLength = strIn.size();
  char *pszOutPtr = vecOut.data();
  size_t cbOutLength = vecOut.size();
  const size_t iResult = iconv(cd, &pszInBuf, &cbInLength, &pszOutPtr, &cbOutLength);
  iconv_close(cd);
  if (iResult == static_cast<size_t>(-1) || cbInLength != 0) return -1;
  return static_cast<long long>(vecOut.size() - cbOutLength);
}

// cgicc reads the request through this: the body from memory and a fixed
// CGI environment.
class MemoryCgiInput : public cgicc::CgiInput {
 public:
  explicit MemoryCgiInput(const std::string &strBody)
      : m_strBody(strBody), m_strLength(std::to_string(strBody.size())) {}

  size_t read(char *pszData, size_t cbLength) override {
    const size_t cbCopy = std::min(cbLength, m_strBody.size() - m_cbRead);
    memcpy(pszData, m_strBody.data() + m_cbRead, cbCopy);
    m_cbRead += cbCopy;
    return cbCopy;
  }

  std::string getenv(const char *pszName) override {
    if (strcmp(pszName, "REQUEST_METHOD") == 0) return "POST";
    if (strcmp(pszName, "CONTENT_TYPE") == 0) return "application/x-www-form-urlencoded";
    if (strcmp(pszName, "CONTENT_LENGTH") == 0) return m_strLength;
    return std::string();
  }

 private:
  const std::string &m_strBody;
  const std::string m_strLength;
  size_t m_cbRead = 0;
};

// ---------------------------------------------------------------------------
// Inputs

struct Inputs {
  std::string strBytes;        // random bytes for the codec
  std::string strBytesBase64;  // their Base64
  std::string strLatin1;       // ISO-8859-1 text
  std::string strLatin1Utf8;   // the same text in UTF-8, as a save of it sends it
  std::string strUtf8;         // UTF-8 text with characters beyond Latin-1
  std::string strUtf16;        // the UTF-8 text's characters in UTF-16LE
  std::string strAscii;        // the ISO-8859-1 text with its letters above 0x7F as 'e'
  std::string strBody;         // urlencoded save body
  std::string strBodyContent;  // the Base64 text that the body's content carries
};

const char kBodyHead[] =
    "act=save&file_path=%2Fdocs%2Fbench.txt&encoding=ISO-8859-1&force_save=1&"
    "keep_permission=0&content=";

struct ConvertCase {
  const char *pszName;
  const char *pszProgramFrom;  // null asks the program to detect
  const char *pszProgramTo;
  const char *pszPeerFrom;
  const char *pszPeerTo;
  const std::string Inputs::*pInput;
  const char *pszReported;  // the source encoding the program must report
};

const ConvertCase kConvertCases[] = {
    {"convert_open_latin1", "ISO-8859-1", "UTF-8", "ISO-8859-1", "UTF-8", &Inputs::strLatin1,
     "ISO-8859-1"},
    {"convert_open_utf8", "UTF-8", "UTF-8", "UTF-8", "UTF-8", &Inputs::strUtf8, "UTF-8"},
    {"convert_open_utf8_detect", nullptr, "UTF-8", "UTF-8", "UTF-8", &Inputs::strUtf8, "UTF-8"},
    {"convert_open_utf16", "UTF-16LE", "UTF-8", "UTF-16LE", "UTF-8", &Inputs::strUtf16, "UTF-16"},
    {"convert_save_latin1", "UTF-8", "ISO-8859-1", "UTF-8", "ISO-8859-1", &Inputs::strLatin1Utf8,
     "UTF-8"},
    {"convert_save_utf8", "UTF-8", "UTF-8", "UTF-8", "UTF-8", &Inputs::strUtf8, "UTF-8"},
    {"convert_save_utf16", "UTF-8", "UTF-16", "UTF-8", "UTF-16BE", &Inputs::strUtf8, "UTF-8"},
};

bool Make_Inputs(size_t cbSize, Inputs &oInputs) {
  oInputs.strBytes = bench::Make_Random_Bytes(cbSize);
  oInputs.strBytesBase64 = bench::Reference_Base64(oInputs.strBytes);
  oInputs.strLatin1 = bench::Make_Text(bench::Charset::kLatin1, cbSize);
  oInputs.strUtf8 = bench::Make_Text(bench::Charset::kUtf8, cbSize);
  oInputs.strUtf16 = bench::Make_Text(bench::Charset::kUtf16Le, cbSize);
  oInputs.strAscii = oInputs.strLatin1;
  for (char &c : oInputs.strAscii) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'e';
  }
  std::vector<char> vecOut(oInputs.strLatin1.size() * 2);
  const long long cbUtf8 =
      bench::Glibc_Convert("ISO-8859-1", "UTF-8", oInputs.strLatin1.data(),
                           oInputs.strLatin1.size(), vecOut.data(), vecOut.size());
  if (cbUtf8 < 0) {
    fprintf(stderr, "bench_micro: the C library's iconv cannot convert ISO-8859-1\n");
    return false;
  }
  oInputs.strLatin1Utf8.assign(vecOut.data(), static_cast<size_t>(cbUtf8));
  // The body's content is the Base64 of the random bytes: about one
  // character in 32 is a "+" or a "/", which the form encoding escapes, so
  // the parser meets more escapes than Base64 of text would give it.
  oInputs.strBodyContent = oInputs.strBytesBase64;
  oInputs.strBody = kBodyHead + bench::Form_Escape(oInputs.strBodyContent);
  return true;
}

// ---------------------------------------------------------------------------
// The parser sides, shared by the check and the benchmark

std::string Param_Text(const TEXT_EDITOR::Cgi_Param *ptParam) {
  return ptParam == nullptr ? std::string("<absent>")
                            : std::string(ptParam->pValue, ptParam->cbValue);
}

// A memory file holding the body, standing in for the request's stdin.
int Make_Body_Fd(const std::string &strBody) {
  const int fd = memfd_create("bench-body", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t cbDone = 0;
  while (cbDone < strBody.size()) {
    const ssize_t nWrite = write(fd, strBody.data() + cbDone, strBody.size() - cbDone);
    if (nWrite <= 0) {
      close(fd);
      return -1;
    }
    cbDone += static_cast<size_t>(nWrite);
  }
  return fd;
}

struct ParsedForm {
  std::string strContent;
  std::string strFilePath;
};

// Both parsers look the two values up; only the checks copy them out
// (poForm not null), so that no copy of the 14 MB value is timed.
bool Parse_With_Request(const std::string &strBody, int fdBody, ParsedForm *poForm) {
  if (lseek(fdBody, 0, SEEK_SET) != 0) return false;
  const std::string strLength = std::to_string(strBody.size());
  TEXT_EDITOR::Request_Env oEnv;
  oEnv.pszMethod = "POST";
  oEnv.pszQuery = "";
  oEnv.pszContentType = "application/x-www-form-urlencoded";
  oEnv.pszContentLength = strLength.c_str();
  TEXT_EDITOR::Request oRequest;
  if (oRequest.Parse(oEnv, true, fdBody) != 0) return false;
  const TEXT_EDITOR::Cgi_Param *ptContent = oRequest.Find("content");
  const TEXT_EDITOR::Cgi_Param *ptPath = oRequest.Find("file_path");
  if (ptContent == nullptr || ptPath == nullptr) return false;
  benchmark::DoNotOptimize(ptContent->pValue);
  benchmark::DoNotOptimize(ptPath->pValue);
  if (poForm != nullptr) {
    poForm->strContent = Param_Text(ptContent);
    poForm->strFilePath = Param_Text(ptPath);
  }
  return true;
}

bool Parse_With_Cgicc(const std::string &strBody, ParsedForm *poForm) {
  MemoryCgiInput oInput(strBody);
  cgicc::Cgicc oCgi(&oInput);
  const auto itContent = oCgi.getElement("content");
  const auto itPath = oCgi.getElement("file_path");
  if (itContent == oCgi.getElements().end() || itPath == oCgi.getElements().end()) return false;
  benchmark::DoNotOptimize(itContent->getValue().data());
  benchmark::DoNotOptimize(itPath->getValue().data());
  if (poForm != nullptr) {
    poForm->strContent = itContent->getValue();
    poForm->strFilePath = itPath->getValue();
  }
  return true;
}

// ---------------------------------------------------------------------------
// The UTF-8 scans, shared by the check and the benchmark

struct Scan_Text {
  const char *pszName;
  const std::string Inputs::*pInput;
};

const Scan_Text kScanTexts[] = {
    {"utf8_check_ascii", &Inputs::strAscii},
    {"utf8_check_latin1", &Inputs::strLatin1Utf8},
    {"utf8_check_utf8", &Inputs::strUtf8},
};

// The form's ISO-8859-1 of the text, converted where it lies; empty when
// it refuses.
std::string Scan_To_Latin1(const TEXT_EDITOR::Utf8_Scan_Form &tForm, std::string strText) {
  char *pszEnd = tForm.pfnToLatin1(reinterpret_cast<const unsigned char *>(strText.data()),
                                   strText.size(), &strText[0]);
  strText.resize(pszEnd == nullptr ? 0 : static_cast<size_t>(pszEnd - strText.data()));
  return strText;
}

// ---------------------------------------------------------------------------
// Checks: every side of a benchmark computes the same bytes

int g_nFailures = 0;

void Expect_Same(const char *pszWhat, const std::string &strGot, const std::string &strWant) {
  if (strGot == strWant) return;
  size_t idxFirst = 0;
  while (idxFirst < strGot.size() && idxFirst < strWant.size() &&
         strGot[idxFirst] == strWant[idxFirst]) {
    ++idxFirst;
  }
  fprintf(stderr, "bench_micro: %s: %zu bytes, expected %zu; first difference at byte %zu\n",
          pszWhat, strGot.size(), strWant.size(), idxFirst);
  ++g_nFailures;
}

void Check_All(const Inputs &oInputs) {
  Expect_Same("base64_encode/program", TXT_Base64_Encode(oInputs.strBytes), oInputs.strBytesBase64);
  Expect_Same("base64_encode/openssl", OpenSSL_Encode(oInputs.strBytes), oInputs.strBytesBase64);
  Expect_Same("base64_decode/program", TXT_Base64_Decode(oInputs.strBytesBase64), oInputs.strBytes);
  Expect_Same("base64_decode/openssl", OpenSSL_Decode(oInputs.strBytesBase64), oInputs.strBytes);

  for (const ConvertCase &tCase : kConvertCases) {
    const std::string &strIn = oInputs.*tCase.pInput;
    const std::string strName = tCase.pszName;
    std::string strProgram, strReported;
    const int iResult = Convert_Content(tCase.pszProgramFrom, tCase.pszProgramTo, true, strIn,
                                        strProgram, strReported);
    if (iResult != 0) {
      fprintf(stderr, "bench_micro: %s/program: result %d\n", tCase.pszName, iResult);
      ++g_nFailures;
    }
    Expect_Same((strName + "/program reported encoding").c_str(), strReported, tCase.pszReported);
    std::vector<char> vecOut(strIn.size() * 4);
    const long long cbLibiconv =
        Libiconv_Convert(tCase.pszPeerFrom, tCase.pszPeerTo, strIn, vecOut);
    Expect_Same((strName + "/libiconv").c_str(),
                cbLibiconv < 0 ? std::string() : std::string(vecOut.data(), cbLibiconv),
                strProgram);
    const long long cbGlibc = bench::Glibc_Convert(tCase.pszPeerFrom, tCase.pszPeerTo, strIn.data(),
                                                   strIn.size(), vecOut.data(), vecOut.size());
    Expect_Same((strName + "/glibc").c_str(),
                cbGlibc < 0 ? std::string() : std::string(vecOut.data(), cbGlibc), strProgram);
  }

  // Every form of the UTF-8 scans answers as the plain loop does.
  size_t nForms = 0;
  const TEXT_EDITOR::Utf8_Scan_Form *ptForms = TEXT_EDITOR::Utf8_Scan_Forms(&nForms);
  for (const Scan_Text &tText : kScanTexts) {
    const std::string &strText = oInputs.*tText.pInput;
    const auto *pText = reinterpret_cast<const unsigned char *>(strText.data());
    const size_t cbPlain = ptForms[0].pfnValidPrefix(pText, strText.size());
    if (cbPlain != strText.size()) {
      fprintf(stderr, "bench_micro: %s is not well-formed UTF-8\n", tText.pszName);
      ++g_nFailures;
    }
    for (size_t i = 1; i < nForms; ++i) {
      if (ptForms[i].pfnValidPrefix(pText, strText.size()) != cbPlain) {
        fprintf(stderr, "bench_micro: %s/%s: another prefix than the plain loop's\n", tText.pszName,
                ptForms[i].pszName);
        ++g_nFailures;
      }
    }
  }
  const std::string strLatin1Plain = Scan_To_Latin1(ptForms[0], oInputs.strLatin1Utf8);
  Expect_Same("utf8_to_latin1/plain", strLatin1Plain, oInputs.strLatin1);
  for (size_t i = 1; i < nForms; ++i) {
    Expect_Same((std::string("utf8_to_latin1/") + ptForms[i].pszName).c_str(),
                Scan_To_Latin1(ptForms[i], oInputs.strLatin1Utf8), strLatin1Plain);
  }

  const int fdBody = Make_Body_Fd(oInputs.strBody);
  ParsedForm oProgram, oCgicc;
  if (fdBody < 0 || !Parse_With_Request(oInputs.strBody, fdBody, &oProgram)) {
    fprintf(stderr, "bench_micro: parse_form/program: the body was not parsed\n");
    ++g_nFailures;
  }
  if (fdBody >= 0) close(fdBody);
  Expect_Same("parse_form/program content", oProgram.strContent, oInputs.strBodyContent);
  Expect_Same("parse_form/program file_path", oProgram.strFilePath, "/docs/bench.txt");

  std::string strCopy = oInputs.strBody;
  std::vector<TEXT_EDITOR::Cgi_Param> vecParams;
  strCopy.push_back('\0');  // the parser may write a NUL after the last value
  TEXT_EDITOR::Parse_Urlencoded(&strCopy[0], oInputs.strBody.size(), vecParams);
  std::string strInPlace = "<absent>";
  for (const TEXT_EDITOR::Cgi_Param &tParam : vecParams) {
    if (std::string(tParam.pName, tParam.cbName) == "content") {
      strInPlace = std::string(tParam.pValue, tParam.cbValue);
      break;
    }
  }
  Expect_Same("parse_form/program_in_place content", strInPlace, oInputs.strBodyContent);

  if (!Parse_With_Cgicc(oInputs.strBody, &oCgicc)) {
    fprintf(stderr, "bench_micro: parse_form/cgicc: parameters missing\n");
    ++g_nFailures;
  }
  Expect_Same("parse_form/cgicc content", oCgicc.strContent, oInputs.strBodyContent);
  Expect_Same("parse_form/cgicc file_path", oCgicc.strFilePath, "/docs/bench.txt");
}

// ---------------------------------------------------------------------------
// Benchmarks

void Register(const std::string &strName, bool bSmoke,
              std::function<void(benchmark::State &)> fnBody) {
  benchmark::internal::Benchmark *ptBench = benchmark::RegisterBenchmark(
      strName.c_str(), [fnBody](benchmark::State &oState) { fnBody(oState); });
  ptBench->UseRealTime()->Unit(benchmark::kMillisecond);
  if (bSmoke) ptBench->Iterations(2);
}

void Register_All(const Inputs &oInputs, bool bSmoke) {
  const Inputs *ptIn = &oInputs;
  const int64_t cbBytes = static_cast<int64_t>(oInputs.strBytes.size());

  Register("base64_encode/program", bSmoke, [ptIn, cbBytes](benchmark::State &oState) {
    for (auto _ : oState) {
      std::string strOut = TXT_Base64_Encode(ptIn->strBytes);
      benchmark::DoNotOptimize(strOut.data());
      benchmark::ClobberMemory();
    }
    oState.SetBytesProcessed(oState.iterations() * cbBytes);
  });
  Register("base64_encode/openssl", bSmoke, [ptIn, cbBytes](benchmark::State &oState) {
    for (auto _ : oState) {
      std::string strOut = OpenSSL_Encode(ptIn->strBytes);
      benchmark::DoNotOptimize(strOut.data());
      benchmark::ClobberMemory();
    }
    oState.SetBytesProcessed(oState.iterations() * cbBytes);
  });
  Register("base64_decode/program", bSmoke, [ptIn, cbBytes](benchmark::State &oState) {
    for (auto _ : oState) {
      std::string strOut = TXT_Base64_Decode(ptIn->strBytesBase64);
      benchmark::DoNotOptimize(strOut.data());
      benchmark::ClobberMemory();
    }
    oState.SetBytesProcessed(oState.iterations() * cbBytes);
  });
  Register("base64_decode/openssl", bSmoke, [ptIn, cbBytes](benchmark::State &oState) {
    for (auto _ : oState) {
      std::string strOut = OpenSSL_Decode(ptIn->strBytesBase64);
      benchmark::DoNotOptimize(strOut.data());
      benchmark::ClobberMemory();
    }
    oState.SetBytesProcessed(oState.iterations() * cbBytes);
  });

  for (const ConvertCase &tCase : kConvertCases) {
    const ConvertCase *ptCase = &tCase;
    const std::string *pstrIn = &(oInputs.*tCase.pInput);
    const int64_t cbIn = static_cast<int64_t>(pstrIn->size());
    Register(std::string(tCase.pszName) + "/program", bSmoke,
             [ptCase, pstrIn, cbIn](benchmark::State &oState) {
               for (auto _ : oState) {
                 // The program hands the converter its own copy of the text;
                 // making that copy is not the converter's work.
                 oState.PauseTiming();
                 std::string strText = *pstrIn;
                 oState.ResumeTiming();
                 std::string strOut, strReported;
                 const int iResult = Convert_Content(ptCase->pszProgramFrom, ptCase->pszProgramTo,
                                                     true, std::move(strText), strOut, strReported);
                 benchmark::DoNotOptimize(iResult);
                 benchmark::DoNotOptimize(strOut.data());
                 benchmark::ClobberMemory();
               }
               oState.SetBytesProcessed(oState.iterations() * cbIn);
             });
    Register(std::string(tCase.pszName) + "/libiconv", bSmoke,
             [ptCase, pstrIn, cbIn](benchmark::State &oState) {
               std::vector<char> vecOut(pstrIn->size() * 4);
               for (auto _ : oState) {
                 const long long cbOut =
                     Libiconv_Convert(ptCase->pszPeerFrom, ptCase->pszPeerTo, *pstrIn, vecOut);
                 benchmark::DoNotOptimize(cbOut);
                 benchmark::ClobberMemory();
               }
               oState.SetBytesProcessed(oState.iterations() * cbIn);
             });
    Register(std::string(tCase.pszName) + "/glibc", bSmoke,
             [ptCase, pstrIn, cbIn](benchmark::State &oState) {
               std::vector<char> vecOut(pstrIn->size() * 4);
               for (auto _ : oState) {
                 const long long cbOut =
                     bench::Glibc_Convert(ptCase->pszPeerFrom, ptCase->pszPeerTo, pstrIn->data(),
                                          pstrIn->size(), vecOut.data(), vecOut.size());
                 benchmark::DoNotOptimize(cbOut);
                 benchmark::ClobberMemory();
               }
               oState.SetBytesProcessed(oState.iterations() * cbIn);
             });
  }

  size_t nForms = 0;
  const TEXT_EDITOR::Utf8_Scan_Form *ptForms = TEXT_EDITOR::Utf8_Scan_Forms(&nForms);
  for (size_t iForm = 0; iForm < nForms; ++iForm) {
    const TEXT_EDITOR::Utf8_Scan_Form *ptForm = &ptForms[iForm];
    for (const Scan_Text &tText : kScanTexts) {
      const std::string *pstrText = &(oInputs.*tText.pInput);
      Register(
          std::string(tText.pszName) + "/" + ptForm->pszName, bSmoke,
          [ptForm, pstrText](benchmark::State &oState) {
            const auto *pText = reinterpret_cast<const unsigned char *>(pstrText->data());
            for (auto _ : oState) {
              benchmark::DoNotOptimize(ptForm->pfnValidPrefix(pText, pstrText->size()));
            }
            oState.SetBytesProcessed(oState.iterations() * static_cast<int64_t>(pstrText->size()));
          });
    }
    const std::string *pstrUtf8 = &oInputs.strLatin1Utf8;
    Register(
        std::string("utf8_to_latin1/") + ptForm->pszName, bSmoke,
        [ptForm, pstrUtf8](benchmark::State &oState) {
          std::string strText;
          for (auto _ : oState) {
            // Converted where it lies, as a save does: a fresh copy each time.
            oState.PauseTiming();
            strText = *pstrUtf8;
            oState.ResumeTiming();
            char *pszEnd =
                ptForm->pfnToLatin1(reinterpret_cast<const unsigned char *>(strText.data()),
                                    strText.size(), &strText[0]);
            benchmark::DoNotOptimize(pszEnd);
            benchmark::ClobberMemory();
          }
          oState.SetBytesProcessed(oState.iterations() * static_cast<int64_t>(pstrUtf8->size()));
        });
  }

  const int64_t cbBody = static_cast<int64_t>(oInputs.strBody.size());
  Register("parse_form/program", bSmoke, [ptIn, cbBody](benchmark::State &oState) {
    // The whole road of a request body: read from a file descriptor, split
    // and decoded, then looked up.
    const int fdBody = Make_Body_Fd(ptIn->strBody);
    if (fdBody < 0) {
      oState.SkipWithError("memfd_create failed");
      return;
    }
    for (auto _ : oState) {
      const bool bOk = Parse_With_Request(ptIn->strBody, fdBody, nullptr);
      benchmark::DoNotOptimize(bOk);
    }
    close(fdBody);
    oState.SetBytesProcessed(oState.iterations() * cbBody);
  });
  Register("parse_form/program_in_place", bSmoke, [ptIn, cbBody](benchmark::State &oState) {
    // The parsing alone, on a body already in memory.
    std::string strCopy;
    std::vector<TEXT_EDITOR::Cgi_Param> vecParams;
    for (auto _ : oState) {
      oState.PauseTiming();
      strCopy = ptIn->strBody;
      strCopy.push_back('\0');
      vecParams.clear();
      oState.ResumeTiming();
      TEXT_EDITOR::Parse_Urlencoded(&strCopy[0], ptIn->strBody.size(), vecParams);
      benchmark::DoNotOptimize(vecParams.data());
      benchmark::ClobberMemory();
    }
    oState.SetBytesProcessed(oState.iterations() * cbBody);
  });
  Register("parse_form/cgicc", bSmoke, [ptIn, cbBody](benchmark::State &oState) {
    for (auto _ : oState) {
      const bool bOk = Parse_With_Cgicc(ptIn->strBody, nullptr);
      benchmark::DoNotOptimize(bOk);
    }
    oState.SetBytesProcessed(oState.iterations() * cbBody);
  });
}

}  // namespace

int main(int argc, char **argv) {
  bool bSmoke = false;
  std::vector<char *> vecArgs;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0) {
      bSmoke = true;
    } else {
      vecArgs.push_back(argv[i]);
    }
  }
  int nArgs = static_cast<int>(vecArgs.size());
  benchmark::Initialize(&nArgs, vecArgs.data());
  if (benchmark::ReportUnrecognizedArguments(nArgs, vecArgs.data())) return 2;

  Inputs oInputs;
  if (!Make_Inputs(bSmoke ? kSmokeSize : kFullSize, oInputs)) return 1;
  Check_All(oInputs);
  if (g_nFailures != 0) {
    fprintf(stderr, "bench_micro: %d check(s) failed; nothing was timed\n", g_nFailures);
    return 1;
  }
  Register_All(oInputs, bSmoke);
  benchmark::AddCustomContext("codec_bytes", std::to_string(oInputs.strBytes.size()));
  benchmark::AddCustomContext("body_bytes", std::to_string(oInputs.strBody.size()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

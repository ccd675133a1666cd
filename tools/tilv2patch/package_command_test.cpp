// Tests of the package command on small synthetic PE images: the shipped layout and trailer,
// and every input it must refuse.
#include "package_command.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "posix/posix_file_system.h"
#include "trailer.h"

namespace tilv2 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A minimal PE32 image as a linker lays it out: headers up to 0x200, .text at 0x200 and .rsrc
// at 0x400 (0x200 bytes each). The .rsrc section holds the resource tree type → name →
// language → data entry → the library resource bytes.
struct FakePe {
  bool withLibrary = true;
  std::uint32_t resourceType = 20530;
  Bytes library = LibraryResource(Bytes{'M', 'Z', 0x90, 0, 3, 0});
  std::uint32_t certificateSize = 0;  // a certificate table of this size right after .rsrc

  static Bytes LibraryResource(const Bytes& dll) {
    Bytes resource(4 + dll.size());
    Put32(resource, 0, static_cast<std::uint32_t>(dll.size()));
    std::copy(dll.begin(), dll.end(), resource.begin() + 4);
    return resource;
  }

  Bytes Build() const {
    constexpr std::size_t kPe = 0x40, kOptional = kPe + 24, kSections = kOptional + 224;
    constexpr std::uint32_t kRsrcRva = 0x2000, kRsrcFile = 0x400;
    Bytes image(0x600 + certificateSize, 0);
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, kPe);
    Put32(image, kPe, 0x00004550);  // "PE\0\0"
    Put16(image, kPe + 4, 0x14C);   // i386
    Put16(image, kPe + 6, 2);       // sections
    Put16(image, kPe + 20, 224);    // optional header size
    Put16(image, kOptional, 0x10B);
    Put32(image, kOptional + 60, 0x200);  // SizeOfHeaders
    Put32(image, kOptional + 92, 16);     // NumberOfRvaAndSizes
    const std::uint32_t resourceBytes =
        withLibrary ? 96 + static_cast<std::uint32_t>(library.size()) : 16;
    Put32(image, kOptional + 96 + 8 * 2, kRsrcRva);
    Put32(image, kOptional + 96 + 8 * 2 + 4, resourceBytes);
    if (certificateSize != 0) {
      Put32(image, kOptional + 96 + 8 * 4, 0x600);  // a file offset, not an address
      Put32(image, kOptional + 96 + 8 * 4 + 4, certificateSize);
      std::fill(image.begin() + 0x600, image.end(), 0x30);
    }
    const struct {
      const char* name;
      std::uint32_t rva, rawOffset;
    } sections[] = {{".text", 0x1000, 0x200}, {".rsrc", kRsrcRva, kRsrcFile}};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t header = kSections + 40 * i;
      std::copy_n(sections[i].name, 5, &image[header]);
      Put32(image, header + 8, 0x200);  // VirtualSize
      Put32(image, header + 12, sections[i].rva);
      Put32(image, header + 16, 0x200);  // SizeOfRawData
      Put32(image, header + 20, sections[i].rawOffset);
    }
    if (withLibrary) {
      const auto directory = [&](std::uint32_t at, std::uint32_t id, std::uint32_t target) {
        Put16(image, kRsrcFile + at + 14, 1);  // one numbered entry
        Put32(image, kRsrcFile + at + 16, id);
        Put32(image, kRsrcFile + at + 20, target);
      };
      directory(0, resourceType, 0x80000000u | 24);
      directory(24, 19274, 0x80000000u | 48);
      directory(48, 1033, 72);
      Put32(image, kRsrcFile + 72, kRsrcRva + 96);
      Put32(image, kRsrcFile + 76, static_cast<std::uint32_t>(library.size()));
      std::copy(library.begin(), library.end(), image.begin() + kRsrcFile + 96);
    }
    return image;
  }
};

class PackageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("package_command_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static Bytes Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  int Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return cli::RunPackage(args, out_, err_);
  }
  // UPDATER PATCH_DATA -o OUTPUT
  int Package(const fs::path& updater, const fs::path& data, const fs::path& output) {
    return Run({updater.string(), data.string(), "-o", output.string()});
  }
  // Packs and checks the shipped layout; returns the output.
  Bytes PackAndCheck(const Bytes& updater, const Bytes& data) {
    const fs::path output = dir_ / "shipped.exe";
    EXPECT_EQ(Package(Write("updater.exe", updater), Write("patch.bin", data), output), 0)
        << err_.str();
    const Bytes shipped = Read(output);
    EXPECT_EQ(shipped.size(), updater.size() + data.size() + 16);
    if (shipped.size() != updater.size() + data.size() + 16) return shipped;
    EXPECT_TRUE(std::equal(updater.begin(), updater.end(), shipped.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), shipped.begin() + updater.size()));
    const std::size_t trailer = shipped.size() - 16;
    EXPECT_EQ(Get32(shipped, trailer), data.size());
    EXPECT_EQ(Get32(shipped, trailer + 8), updater.size());
    EXPECT_EQ(std::string(shipped.begin() + trailer + 12, shipped.end()), "DKNJ");
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.partial"));
    // The reader on the library's side finds the data and accepts its checksum.
    Result<std::unique_ptr<ReadFile>> file = OpenNativeRead(output.string());
    EXPECT_TRUE(file.ok());
    if (file.ok()) {
      const Result<TrailerInfo> found = FindPatchData(**file);
      EXPECT_TRUE(found.ok());
      if (found.ok()) {
        EXPECT_EQ(found->dataOffset, updater.size());
        EXPECT_EQ(found->dataLength, data.size());
      }
    }
    return shipped;
  }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(PackageCommandTest, WritesImageThenDataThenTrailer) {
  const Bytes updater = FakePe{}.Build();
  const Bytes shipped = PackAndCheck(updater, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  EXPECT_EQ(Get32(shipped, shipped.size() - 12), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_NE(out_.str().find("shipped.exe"), std::string::npos);
  EXPECT_NE(out_.str().find("cbf43926"), std::string::npos);

  const Bytes empty = PackAndCheck(updater, {});
  EXPECT_EQ(Get32(empty, empty.size() - 12), 0u);
}

TEST_F(PackageCommandTest, LongPatchDataIsCopiedAndSummedWhole) {
  Bytes data(2 * (1 << 20) + 123);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
  const Bytes shipped = PackAndCheck(FakePe{}.Build(), data);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  EXPECT_EQ(Get32(shipped, shipped.size() - 12), static_cast<std::uint32_t>(crc));
}

TEST_F(PackageCommandTest, CertificateTableBelongsToTheImage) {
  FakePe signedPe;
  signedPe.certificateSize = 0x48;
  const Bytes updater = signedPe.Build();
  ASSERT_EQ(updater.size(), 0x648u);
  PackAndCheck(updater, Bytes{1, 2, 3});
}

TEST_F(PackageCommandTest, RefusesUnfitUpdaters) {
  FakePe noLibrary;
  noLibrary.withLibrary = false;
  FakePe otherType;
  otherType.resourceType = 20531;
  FakePe badLength;
  badLength.library = {9, 0, 0, 0, 'M', 'Z'};
  FakePe notADll;
  notADll.library = FakePe::LibraryResource({'Z', 'M', 1, 2});
  Bytes withSymbols = FakePe{}.Build();
  Put32(withSymbols, 0x40 + 12, static_cast<std::uint32_t>(withSymbols.size()));
  Put32(withSymbols, 0x40 + 16, 1);
  withSymbols.resize(withSymbols.size() + 18 + 4, 0x11);  // one symbol and the string table size
  Bytes overlay = FakePe{}.Build();
  overlay.push_back(0);
  Bytes truncated = FakePe{}.Build();
  truncated.resize(0x500);
  FakePe certificateBeyondEnd;
  certificateBeyondEnd.certificateSize = 0x48;
  Bytes cutCertificate = certificateBeyondEnd.Build();
  cutCertificate.resize(0x610);

  const struct {
    const char* name;
    Bytes updater;
    const char* message;
  } cases[] = {
      {"symbol table", withSymbols, "follows its last section"},
      {"one byte after the image", overlay, "follows its last section"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "not a Windows executable"},
      {"cut in a section", truncated, "image ends at byte 1536"},
      {"cut in the certificate table", cutCertificate, "image ends at byte 1608"},
      {"no library resource", noLibrary.Build(), "carries no patch library resource"},
      {"library under another type", otherType.Build(), "carries no patch library resource"},
      {"length word too large", badLength.Build(), "malformed patch library resource"},
      {"library is not a DLL", notADll.Build(), "malformed patch library resource"},
  };
  const fs::path data = Write("patch.bin", Bytes{1, 2, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Package(Write("updater.exe", c.updater), data, dir_ / "shipped.exe"), 1);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "shipped.exe.partial"));
  }
}

TEST_F(PackageCommandTest, RefusesAnOutputThatIsAnInput) {
  const Bytes updaterBytes = FakePe{}.Build();
  const fs::path updater = Write("updater.exe", updaterBytes);
  const fs::path data = Write("patch.bin", Bytes{1, 2, 3});
  fs::create_hard_link(updater, dir_ / "hard.exe");
  fs::create_symlink(data, dir_ / "soft.bin");
  fs::create_directory(dir_ / "sub");
  const fs::path outputs[] = {
      updater,
      data,
      dir_ / "sub" / ".." / "patch.bin",  // the same path, spelt differently
      dir_ / "hard.exe",                  // another name of the updater
      dir_ / "soft.bin",                  // a link to the patch data
  };
  for (const fs::path& output : outputs) {
    SCOPED_TRACE(output.string());
    EXPECT_EQ(Package(updater, data, output), 1);
    EXPECT_NE(err_.str().find("is the input"), std::string::npos) << err_.str();
    EXPECT_EQ(Read(updater), updaterBytes);
    EXPECT_EQ(Read(data), (Bytes{1, 2, 3}));
  }
  // Nor may the file the output is first written to, OUTPUT.partial.
  const fs::path partialData = Write("new.exe.partial", Bytes{4, 5});
  EXPECT_EQ(Package(updater, partialData, dir_ / "new.exe"), 1);
  EXPECT_NE(err_.str().find("is the input"), std::string::npos) << err_.str();
  EXPECT_EQ(Read(partialData), (Bytes{4, 5}));
}

TEST_F(PackageCommandTest, UsageErrorsAndUnreadableInputs) {
  const std::vector<std::vector<std::string>> usageErrors = {
      {},
      {"a", "b"},
      {"a", "b", "c"},
      {"a", "-o", "c"},
      {"a", "b", "-o"},
      {"a", "b", "-o", "c", "-o", "d"},
  };
  for (const std::vector<std::string>& args : usageErrors) {
    EXPECT_EQ(Run(args), cli::kExitUsage) << args.size();
    EXPECT_NE(err_.str().find("usage: tilv2patch package UPDATER PATCH_DATA -o OUTPUT"),
              std::string::npos)
        << err_.str();
  }
  // The output may come first.
  const fs::path updater = Write("updater.exe", FakePe{}.Build());
  EXPECT_EQ(Run({"-o", (dir_ / "first.exe").string(), updater.string(),
                 Write("patch.bin", {7}).string()}),
            0)
      << err_.str();

  EXPECT_EQ(Package(dir_ / "missing.exe", dir_ / "patch.bin", dir_ / "o.exe"), 1);
  EXPECT_NE(err_.str().find("cannot read the updater"), std::string::npos);
  EXPECT_EQ(Package(updater, dir_ / "missing.bin", dir_ / "o.exe"), 1);
  EXPECT_NE(err_.str().find("cannot open the patch data"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "o.exe"));
  EXPECT_FALSE(fs::exists(dir_ / "o.exe.partial"));
}

TEST(PackageCommand, IsInTheCommandTable) {
  const std::vector<std::string> args = {"help", "package"};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(cli::Run(args, out, err), cli::kExitOk);
  EXPECT_NE(out.str().find("usage: tilv2patch package UPDATER PATCH_DATA -o OUTPUT"),
            std::string::npos);
}

TEST(ReadImageLayout, EveryCutOfAnImageIsRefusedWithoutReadingPastIt) {
  FakePe signedPe;
  signedPe.certificateSize = 0x20;
  const Bytes image = signedPe.Build();
  const ImageLayoutResult whole = ReadImageLayout(image);
  ASSERT_TRUE(whole.layout) << whole.error;
  EXPECT_EQ(whole.layout->imageEnd, image.size());
  ASSERT_TRUE(whole.layout->libraryOffset);
  EXPECT_EQ(*whole.layout->libraryOffset, 0x400u + 96);
  for (std::size_t length = 0; length < image.size(); ++length) {
    // Each prefix is copied so that the sanitizer sees a read beyond it.
    const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
    const ImageLayoutResult result = ReadImageLayout(cut);
    EXPECT_FALSE(result.layout) << length;
  }
}

TEST(ReadImageLayout, HeaderOffsetsPointingAnywhereAreRefused) {
  for (const std::uint32_t offset : {0x3Cu, 0x5FFu, 0x600u, 0xFFFFFFFFu, 0xFFFFFFFCu}) {
    Bytes image = FakePe{}.Build();
    Put32(image, 0x3C, offset);
    EXPECT_FALSE(ReadImageLayout(image).layout) << offset;
  }
  Bytes manySections = FakePe{}.Build();
  Put16(manySections, 0x40 + 6, 0xFFFF);
  EXPECT_FALSE(ReadImageLayout(manySections).layout);
  Bytes manyDirectories = FakePe{}.Build();
  Put32(manyDirectories, 0x40 + 24 + 92, 0x10000000);
  EXPECT_FALSE(ReadImageLayout(manyDirectories).layout);
}

}  // namespace
}  // namespace tilv2

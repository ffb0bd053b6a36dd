// Firmware volume protocol over files kept in host memory.
#include "platform/bootdevices/FirmwareVolume.h"

#include <cstring>
#include <memory>

namespace host {
namespace {

// Serves files held in host memory to UEFI callers, who look them up by GUID. AddFirmwareVolume
// copies the files into a Volume, builds its device path and installs both on a new handle; the
// callbacks later cast the interface pointer back to that Volume. ReadFile and ReadSection find
// the file by linear search and pass the bytes to Deliver, which applies the buffer rules, while
// GetNextFile walks the list with an index kept in the caller's key. The Volumes stay in mVolumes
// because the installed interfaces and paths point into them.
struct Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Fv;  // first: the interface is the record
  std::vector<FvFile> Files;
  // Published by address, so it must not be resized once installed.
  std::vector<uint8_t> DevicePath;
};
// Held by pointer so that a Volume keeps its address when the vector grows.
std::vector<std::unique_ptr<Volume>> mVolumes;

const Volume *AsVolume(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) { return reinterpret_cast<const Volume *>(This); }

// The first match wins when names repeat; the result points into the volume's own list.
const FvFile *FindFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name) {
  for (const auto &F : AsVolume(This)->Files)
    if (std::memcmp(&F.Name, Name, sizeof(EFI_GUID)) == 0) return &F;
  return nullptr;
}

// Padding goes before a section, not after the last: sections with 5 and 3 data bytes take 9
// bytes, 3 of padding and 7, so 19 in all.
std::vector<uint8_t> FileBytes(const FvFile &F) {
  if (F.Sections.empty()) return F.Raw;
  std::vector<uint8_t> Out;
  for (const auto &S : F.Sections) {
    while (Out.size() % 4 != 0) Out.push_back(0);
    // The size is stored low byte first: 300 data bytes give 304 (0x130), written as 30 01 00.
    size_t Size = S.Data.size() + 4;
    Out.insert(Out.end(), {uint8_t(Size), uint8_t(Size >> 8), uint8_t(Size >> 16), S.Type});
    Out.insert(Out.end(), S.Data.begin(), S.Data.end());
  }
  return Out;
}

// The buffer rules of ReadFile and ReadSection.
EFI_STATUS Deliver(const std::vector<uint8_t> &Data, VOID **Buffer, UINTN *BufferSize) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // A size query. Only ReadFile gets here with a null Buffer, as ReadSection rejects it.
  if (Buffer == nullptr) {
    *BufferSize = Data.size();
    return EFI_SUCCESS;
  }
  // A pointer to null asks for a pool buffer, which then belongs to the caller. Empty data still
  // allocates one byte.
  if (*Buffer == nullptr) {
    void *Pool = nullptr;
    if (EFI_ERROR(Platform::Current()->BootServices()->AllocatePool(EfiBootServicesData, Data.empty() ? 1 : Data.size(), &Pool)))
      return EFI_OUT_OF_RESOURCES;
    std::memcpy(Pool, Data.data(), Data.size());
    *Buffer = Pool;
    *BufferSize = Data.size();
    return EFI_SUCCESS;
  }
  // With the caller's own buffer the data is cut to fit, and BufferSize becomes the count copied:
  // 16 bytes into a buffer of 10 give 10 and the warning.
  size_t Copy = std::min<size_t>(*BufferSize, Data.size());
  std::memcpy(*Buffer, Data.data(), Copy);
  EFI_STATUS Status = Copy < Data.size() ? EFI_WARN_BUFFER_TRUNCATED : EFI_SUCCESS;
  *BufferSize = Copy;
  return Status;
}

EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = 0x1 | 0x2 | 0x4 | 0x800;  // read disabled/enabled capable, read enabled, memory mapped
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer, UINTN *BufferSize,
                           EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || FoundType == nullptr || FileAttributes == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFile *F = FindFile(This, NameGuid);
  if (F == nullptr) return EFI_NOT_FOUND;
  *FoundType = F->Type;
  *FileAttributes = 0;
  *AuthenticationStatus = 0;
  return Deliver(FileBytes(*F), Buffer, BufferSize);
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                              VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || AuthenticationStatus == nullptr) return EFI_INVALID_PARAMETER;
  const FvFile *F = FindFile(This, NameGuid);
  if (F == nullptr) return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  // Instances count from zero among sections of the requested type only: in a list of types A, B,
  // A, instance 1 of A is the third section. A Raw file has no sections, so it ends in
  // EFI_NOT_FOUND.
  for (const auto &S : F->Sections) {
    if (S.Type != SectionType) continue;
    if (SectionInstance-- == 0) return Deliver(S.Data, Buffer, BufferSize);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA *) { return EFI_WRITE_PROTECTED; }

EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                              EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  if (This == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr || Size == nullptr)
    return EFI_INVALID_PARAMETER;
  uint64_t Index;
  // The key is an untyped buffer of KeySize bytes, zeroed by the caller to start; copying avoids
  // relying on its alignment.
  std::memcpy(&Index, Key, sizeof(Index));
  const auto &Files = AsVolume(This)->Files;
  for (; Index < Files.size(); Index++) {
    // FileType is both filter and result, so a caller listing all types must set
    // EFI_FV_FILETYPE_ALL again before each call.
    if (*FileType == EFI_FV_FILETYPE_ALL || *FileType == Files[Index].Type) {
      *FileType = Files[Index].Type;
      *NameGuid = Files[Index].Name;
      *Attributes = 0;
      *Size = FileBytes(Files[Index]).size();
      // The key holds the index after the file returned, so the next call resumes there.
      Index++;
      std::memcpy(Key, &Index, sizeof(Index));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) { return EFI_UNSUPPORTED; }

}  // namespace

EFI_HANDLE AddFirmwareVolume(Platform &P, const EFI_GUID &VolumeName, const std::vector<FvFile> &Files) {
  auto V = std::make_unique<Volume>();
  V->Fv = {GetAttributes, SetAttributes, ReadFile, ReadSection, WriteFile, GetNextFile, sizeof(uint64_t), nullptr, GetInfo, SetInfo};
  V->Files = Files;
  // Node length 20 is the 4-byte header plus the 16-byte GUID.
  V->DevicePath = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 20, 0};
  const uint8_t *G = reinterpret_cast<const uint8_t *>(&VolumeName);
  V->DevicePath.insert(V->DevicePath.end(), G, G + sizeof(EFI_GUID));
  V->DevicePath.insert(V->DevicePath.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  mVolumes.push_back(std::move(V));
  Volume *Vol = mVolumes.back().get();
  EFI_HANDLE Handle = nullptr;
  P.BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gEfiFirmwareVolume2ProtocolGuid, &Vol->Fv, &gEfiDevicePathProtocolGuid,
                                                      Vol->DevicePath.data(), nullptr);
  return Handle;
}

}  // namespace host

// The TFTP loader's settings and its download progress display (offered
// for tests that drive the display with packets of their own).
#pragma once
#include "lib/uefi/Protocol/Mtftp4.h"

// First buffer size when the server gives no size, and the largest buffer
// tried then; a too-small buffer grows to the next multiple of the step.
inline constexpr UINT64 PcdTftpMaxFileSize = 0x1000000;
// The largest file taken when the server announces its size: a
// distribution's arm64 kernel alone is over 30 MiB, so the 16 MiB of an
// unknown size cannot be the limit of a size the server states.
inline constexpr UINT64 PcdTftpMaxAnnouncedFileSize = 0x20000000;
inline constexpr UINT64 TFTP_BUFFER_STEP = 0x1000000;
inline constexpr UINT16 TFTP_TRY_COUNT = 6;
inline constexpr UINT16 TFTP_TIMEOUT_SECONDS = 4;
// Positions of the progress bar between its brackets.
inline constexpr UINTN TFTP_PROGRESS_BAR_WIDTH = 40;

// One download's progress: the size the server announced (0: unknown),
// the data bytes received, and BytesReceived at the last display update.
struct TFTP_PROGRESS {
  UINT64 FileSize;
  UINT64 BytesReceived;
  UINT64 BytesShown;
};

// The size a server's option acknowledgement announces: the value of the
// first "tsize" option (name compared without case, as option names are)
// when it is a plain decimal number, else 0 (unknown). Options are the
// parsed list of MTFTP4's ParseOptions.
UINT64 TftpAnnouncedSize(const EFI_MTFTP4_OPTION *Options, UINT32 Count);

// The packet check callback of the download (Token->Context is the
// TFTP_PROGRESS): counts DATA bytes and redraws the bar, or the kilobyte
// count when the size is unknown. Never stops the transfer.
EFI_STATUS EFIAPI TftpProgressCallback(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen, EFI_MTFTP4_PACKET *Packet);

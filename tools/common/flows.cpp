// The checked backup and restore flows.
#include "flows.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "image_check.h"
#include "save_file.h"
#include "tool.h"
#include "transfer.h"

// Dirty contacts, the commonest fault of old cartridges, garble a read now and then: a second
// read that agrees with the first is what makes a backup trustworthy.
unsigned char firstRead[SAVE_SIZE];
unsigned char secondRead[SAVE_SIZE];
unsigned char readBack[SAVE_SIZE];

bool read_whole_save(unsigned char* image, SaveReadRole role, const char* step) {
    tool_transfer_begins(step, nullptr);
    std::printf(PROGRESS_HEADER);
    if (role == READ_LATER) {
        com_prepare_next_transfer();
    }
    SaveReadResult result = com_read_save_to_memory(image, role == READ_FIRST);
    tool_transfer_ends();
    print_read_failure(result);
    return result == SAVE_READ_OK;
}

namespace {

// Room for a backup's good name: Wonderswan_<stamp><tag>_N.sav.
const std::size_t backupNameSize = 80;

// The first read goes to the file as it arrives (every byte is kept, even if the process is
// killed) and its first SAVE_SIZE bytes to memory, for the comparison with the second.
struct Received {
    FILE* file;
    size_t count;
    int error;  // errno of the first write that failed, taken at that call
};

Received received;

// What a file of the storage could not be made or written for, as the page says it: a full disk
// (in the browser, the site's storage quota), no permission (storage blocked for the site), or
// anything else, in the tool's own words.
void tell_storage_failure(int error, const char* name) {
    const char* kind = error == ENOSPC                     ? "storageFull"
                       : error == EACCES || error == EPERM ? "storageBlocked"
                                                           : "storageFailed";
    tool_outcome_values(kind, "name=%s", name);
}

bool to_file_and_image(void* context, const unsigned char* bytes, size_t count) {
    Received* r = static_cast<Received*>(context);
    size_t room = r->count < SAVE_SIZE ? SAVE_SIZE - r->count : 0;
    std::memcpy(firstRead + r->count, bytes, count < room ? count : room);
    r->count += count;
    if (std::fwrite(bytes, 1, count, r->file) == count) {
        return true;
    }
    if (r->error == 0) {
        r->error = errno ? errno : EIO;
    }
    return false;
}

// A read of the backup that failed: its message, and the file that keeps what came.
void print_backup_read_failure(SaveReadResult result, const char* incomplete, int write_error) {
    if (result == SAVE_READ_WRITE_ERROR) {
        int error = write_error ? write_error : EIO;
        tell_storage_failure(error, incomplete);
        std::printf("\n\nCould not write %s: %s\n", incomplete, std::strerror(error));
        tool_outcome_values("incomplete", "name=%s", incomplete);
        std::printf("The backup in this file is incomplete.\n");
        return;
    }
    print_read_failure(result);
    tool_outcome_values("incomplete", "name=%s", incomplete);
    std::printf("%s is incomplete.\n", incomplete);
}

// Where the cartridge's save from before the restore is kept, in place of the sentence lead
// (a format taking the file's name): a safety backup that read blank is no save to restore, and
// the message says what it more likely shows.
void print_earlier_save(const char* lead, const char* kept) {
    unsigned char value = 0;
    if (image_is_blank(firstRead, SAVE_SIZE, &value)) {
        tool_outcome_values("blankBefore", "value=0x%02X" TELL_FIELD "name=%s",
                            static_cast<unsigned>(value), kept);
        std::printf(
            "Before the restore the cartridge read as all 0x%02X (kept in %s): it may be missing, "
            "badly seated or not powered.\n",
            static_cast<unsigned>(value), kept);
        return;
    }
    tool_outcome_values("earlierSave", "name=%s", kept);
    std::printf(lead, kept);
    std::printf("\n");
}

bool keep_held_copy(const char* tag, const char* replaced, char* name);

// Gives the file of a checked backup, whose reads agreed, its good name (into name, backupNameSize
// bytes): true once it has it; false after the message of what failed. When another program
// replaced or removed the file under incomplete during the transfer, and may_copy, the checked
// image held in memory goes to a new file (keep_held_copy); false either way, as the run did not
// go as it should.
bool name_checked_backup(FILE* file, const char* tag, const char* incomplete, char* name,
                         bool may_copy) {
    int error = 0;
    NamingLeft left;
    switch (finish_backup_file(file, incomplete, name, &left, &error)) {
        case FINISH_OK:
            return true;
        case FINISH_NAME_LEFT:
            // The backup is whole and checked under its good name: the run goes on, and the
            // second name is only told.
            tool_outcome_values("nameLeft", "name=%s" TELL_FIELD "left=%s", name, left.name);
            std::printf(
                "\n\nThe backup is in %s, but its name %s could not be removed: %s\nBoth names "
                "hold the same backup; %s is the one to keep.\n",
                name, left.name, std::strerror(error), name);
            return true;
        case FINISH_REPLACED:
            if (may_copy) {
                keep_held_copy(tag, incomplete, name);
            } else {
                tool_outcome_values("replaced", "name=%s", incomplete);
                std::printf("\n\nAnother program replaced %s as well; it was left alone.\n",
                            incomplete);
            }
            if (left.name[0]) {
                std::printf("That program's file could not be given its name back: it is in %s.\n",
                            left.name);
            }
            break;
        case FINISH_NAME_TAKEN:
            tool_outcome_values("nameTaken", "name=%s" TELL_FIELD "incomplete=%s", name, left.name);
            std::printf(
                "\n\nThe backup is complete, but another file took the name %s meanwhile and was "
                "left alone.\nThe backup is in %s.\n",
                name, left.name);
            break;
        case FINISH_RENAME_ERROR:
            tell_storage_failure(error, name);
            std::printf("\n\nThe backup is complete, but it could not be renamed to %s: %s\n", name,
                        std::strerror(error));
            tool_outcome_values("backupIn", "name=%s", left.name);
            std::printf("The backup is in %s.\n", left.name);
            break;
        default:
            print_backup_read_failure(SAVE_READ_WRITE_ERROR, incomplete, error);
            break;
    }
    return false;
}

// The file under the incomplete name replaced was not the backup any more: the checked image the
// two reads agreed on (held in firstRead) goes to a new file by the same rules as the first, the
// next free name, created exclusively, synced, then named. Prints what became of it; true when
// the copy has its good name, in name.
bool keep_held_copy(const char* tag, const char* replaced, char* name) {
    tool_outcome_values("replaced", "name=%s", replaced);
    std::printf("\n\nAnother program replaced %s during the transfer; it was left alone.\n",
                replaced);
    char incomplete[96];
    int error = 0;
    FILE* file =
        create_backup_file(tag, name, backupNameSize, incomplete, sizeof incomplete, &error);
    if (!file) {
        tell_storage_failure(error, incomplete);
        std::printf("Could not create %s: %s\n", incomplete, std::strerror(error));
        return false;
    }
    errno = 0;
    if (std::fwrite(firstRead, 1, SAVE_SIZE, file) != SAVE_SIZE) {
        error = errno ? errno : EIO;
        std::fclose(file);
        print_backup_read_failure(SAVE_READ_WRITE_ERROR, incomplete, error);
        return false;
    }
    if (!name_checked_backup(file, tag, incomplete, name, false)) {
        return false;
    }
    tool_outcome_values("backupIn", "name=%s", name);
    std::printf("The backup is in %s.\n", name);
    return true;
}

// The backup of the cartridge's save, as ws_save_backup makes it, into a new file named after
// the local time and tag, shown under title (a format taking the good name). The first read goes
// to the file, with the LED steps when show_leds; the second, after the preparation every later
// transfer gets, to memory. Returns true once the reads agreed and the file has its good name,
// which goes to name (backupNameSize bytes); false after the message of what failed, the file
// then keeping its incomplete name (or, when another program replaced the file under that name,
// after the checked image went to a new file: keep_held_copy).
bool take_checked_backup(const char* tag, const char* title, const char* step, bool show_leds,
                         char* name) {
    char incomplete[96];
    int error = 0;
    FILE* file =
        create_backup_file(tag, name, backupNameSize, incomplete, sizeof incomplete, &error);
    if (!file) {
        tell_storage_failure(error, incomplete);
        std::printf("\nCould not create %s: %s\n", incomplete, std::strerror(error));
        return false;
    }
    // The name shown is the one the file gets once complete; until then it is incomplete.
    std::printf(title, name);
    tool_transfer_begins(step, name);
    std::printf(PROGRESS_HEADER);
    received = {file, 0, 0};
    SaveReadResult result = com_read_save_image(to_file_and_image, &received, show_leds);
    tool_transfer_ends();
    if (result != SAVE_READ_OK) {
        std::fclose(file);
        print_backup_read_failure(result, incomplete, received.error);
        return false;
    }
    std::printf("\n\nChecking the backup with a second read\n");
    if (!read_whole_save(secondRead, READ_LATER, "secondRead")) {
        std::fclose(file);
        // The file holds the whole first read: only its check is missing.
        tool_outcome_values("oneReadKept", "name=%s", incomplete);
        std::printf("%s holds one read of the save, not checked by a second.\n", incomplete);
        return false;
    }
    if (std::memcmp(firstRead, secondRead, SAVE_SIZE) != 0) {
        std::fclose(file);
        print_mismatch(firstRead, "first read", secondRead, "second read");
        tool_outcome_values("readsDiffer", "name=%s", incomplete);
        std::printf(
            "The two reads differ: clean the cartridge's contacts and back up again.\n"
            "The first read is in %s.\n",
            incomplete);
        return false;
    }
    return name_checked_backup(file, tag, incomplete, name, true);
}

}  // namespace

int backup_flow() {
    char name[backupNameSize];
    if (!take_checked_backup("", "\nBacking up Wonderswan save to %s\n", "backup", true, name)) {
        return 1;
    }
    tool_outcome_values("backedUp", "name=%s", name);
    std::printf("\n\nCompleted");
    warn_if_blank_read(firstRead);
    return 0;
}

int restore_flow(const unsigned char* image, const char* name) {
    char kept[backupNameSize];
    if (!take_checked_backup("_before_restore", "\n\nKeeping the cartridge's save in %s\n",
                             "safetyBackup", false, kept)) {
        tool_outcome("nothingWritten");
        std::printf("Nothing was written to the cartridge.\n");
        return 1;
    }
    // A blank safety backup is the sign of a slot that serves no memory: said before the write,
    // and its file is never named as the earlier save.
    warn_if_blank_read(firstRead);
    tool_print("\n\nRestoring save from %s\n", console_name(name).c_str());
    tool_transfer_begins("restore", name);
    std::printf(PROGRESS_HEADER);
    com_prepare_next_transfer();
    uint32_t written = 0;
    SaveWriteResult wrote = com_write_save_image(image, &written, true);
    tool_transfer_ends();
    if (wrote == SAVE_WRITE_NOT_STARTED) {
        print_write_failure(wrote, written);
        return 1;
    }
    if (wrote != SAVE_WRITE_OK) {
        print_write_failure(wrote, written);
        print_earlier_save("The cartridge's earlier save is in %s.", kept);
        return 1;
    }
    std::printf("\n\nChecking the cartridge\n");
    if (!read_whole_save(readBack, READ_LATER, "check")) {
        tool_outcome("notReadBack");
        std::printf(
            "All %u frames were acknowledged, but the cartridge could not be read back to check "
            "them.\n",
            static_cast<unsigned>(SAVE_CHUNKS));
        print_earlier_save("The cartridge's earlier save is in %s.", kept);
        return 1;
    }
    warn_if_blank_read(readBack);
    if (std::memcmp(readBack, image, SAVE_SIZE) != 0) {
        print_mismatch(readBack, "cartridge", image, "file");
        tool_outcome("cartridgeDiffers");
        std::printf("The cartridge does not hold the restored save. ");
        print_earlier_save("Its earlier save is in %s.", kept);
        return 1;
    }
    tool_outcome_values("restored", "name=%s", name);
    std::printf("\n\nCompleted");
    return 0;
}

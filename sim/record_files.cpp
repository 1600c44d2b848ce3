/*
 * Writes what a chip received during one download into files under one directory, and renders the
 * download's summary as text. Whole pieces each go into a file of their own through writeFile. The
 * image and the current extra area are streamed through two stream members, which are appended to
 * and flushed on each call. beginArea must come before appendArea, because appendArea writes to
 * whatever area stream is open. writeSummary closes both streams before it writes summary.txt.
 */
#include "sim/record_files.h"

#include "sim/wire.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qv::sim {

namespace {

// Truncates, so a file already in the directory is replaced. Throws std::runtime_error when the
// file cannot be opened.
std::ofstream openForWriting(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    return out;
}

std::string hex16(unsigned value) {
    char text[8];
    // Masking to 16 bits keeps the text at "0x" plus four digits, which fits the 8-byte buffer
    // with its terminator. For example, 0x1F003 prints as "0xf003".
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

std::string hex32(std::uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Prints "-" when no status byte was recorded.
std::string optionalStatus(const std::optional<std::uint8_t>& status) {
    return status ? std::to_string(*status) : std::string("-");
}

}  // namespace

RecordFiles::RecordFiles(std::string directory) : directory_(std::move(directory)) {
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) throw std::runtime_error("cannot create " + directory_ + ": " + error.message());
}

void RecordFiles::writeFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::ofstream out = openForWriting(directory_ + "/" + name);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void RecordFiles::appendImage(const std::uint8_t* data, std::size_t size) {
    // The stream is opened by the first chunk, so image.bin is created (and truncated) only once
    // an image byte arrives.
    if (!image_.is_open()) image_ = openForWriting(directory_ + "/image.bin");
    image_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    image_.flush();
}

void RecordFiles::beginArea(int number, const std::uint8_t* header, std::size_t size) {
    const std::string base = directory_ + "/extra" + std::to_string(number);
    writeFile("extra" + std::to_string(number) + ".head", header, size);
    // Move-assigning the ofstream closes the previous area's file first, so only one area file is
    // open at a time.
    area_ = openForWriting(base + ".bin");
    area_.flush();
}

void RecordFiles::appendArea(const std::uint8_t* data, std::size_t size) {
    area_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Flushed after each chunk, so the file on disk holds everything received so far, even while
    // the download is still running.
    area_.flush();
}

void RecordFiles::writeSummary(const DownloadRecord& record) {
    if (image_.is_open()) image_.close();
    if (area_.is_open()) area_.close();
    const std::string text = summaryText(record);
    writeFile("summary.txt", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string summaryText(const DownloadRecord& record) {
    std::ostringstream out;
    out << "download: " << record.number << "\n"
        << "port: " << record.port << "\n"
        << "csn: " << record.csn << "\n"
        << "stage: " << hex16(record.stage) << "\n"
        << "cinfo: " << record.cInfo << "\n"
        << "signed: " << (record.signedImage ? "yes" : "no") << "\n"
        << "erase_all: " << (record.eraseAll ? "yes" : "no") << "\n"
        << "length: " << record.announcedLength << "\n"
        << "received: " << record.imageReceived << "\n"
        << "packets: " << record.packets << "\n"
        << "verify_status: " << optionalStatus(record.verifyStatus) << "\n"
        << "final_status: " << optionalStatus(record.finalStatus) << "\n";
    for (std::size_t k = 0; k < record.extraAreas.size(); ++k) {
        const ExtraArea& area = record.extraAreas[k];
        // Areas are numbered from 1 here, so extraAreas[0] prints as extra1. An erase-only area
        // shows "-" as its digest because it carries no data to check.
        out << "extra" << k + 1 << ": erase_only=" << area.eraseOnly << " encrypted=" << area.encrypted
            << " address=" << hex32(area.startAddress) << " length=" << area.length << " received=" << area.received
            << " digest="
            << (area.eraseOnly       ? "-"
                : area.digestMatches ? "ok"
                                     : "bad")
            << "\n";
    }
    out << "outcome: " << outcomeName(record.outcome) << "\n"
        << "detail: " << record.detail << "\n";
    for (const std::string& note : record.notes) out << "note: " << note << "\n";
    return out.str();
}

}  // namespace qv::sim

#include "text/ui_text_table.h"

namespace qv {

// {Chinese, English}, numbered from 0. Several entries are printf formats
// filled in by their callers.
const std::array<UiTextEntry, kUiTextCount> kUiTexts = {{
    {"quorvel_batch_download_tool", "quorvel_batch_download_tool"},                                        // 0
    {"文件", "File"},                                                                                      // 1
    {"开始下载", "Start Download"},                                                                        // 2
    {"停止下载", "Stop Download"},                                                                         // 3
    {"整片擦除flash(Q7系列不支持)", "Erase chip flash (not supported by Q7 series)"},                      // 4
    {"CheckSum", "CheckSum"},                                                                              // 5
    {"清除", "Clear"},                                                                                     // 6
    {"成功次数:", "Success Count:"},                                                                       // 7
    {"总次数:", "Total Count:"},                                                                           // 8
    {"串口%02d", "COM%02d"},                                                                               // 9
    {"准备中", "Ready"},                                                                                   // 10
    {"下载中", "Downloading"},                                                                             // 11
    {"成功", "Success"},                                                                                   // 12
    {"失败", "Failed"},                                                                                    // 13
    {"文件不存在", "File not found"},                                                                      // 14
    {"文件不存在1", "File not found1"},                                                                    // 15
    {"文件路径为空", "File path is empty"},                                                                // 16
    {"没有找到串口", "No COM port found"},                                                                 // 17
    {"发现USB对应的端口:COM%d", "USB port found: COM%d"},                                                  // 18
    {"未找到串口", "COM port not found"},                                                                  // 19
    {"请保证选择的串口号不冲突再进行操作", "Please ensure there are no conflicts in selected COM ports"},  // 20
    {"请先至少选择1个设备再进行操作", "Please select at least one device before proceeding"},              // 21
    {"请保证选择的设备都是USB类型", "Please ensure all selected devices are USB type"},                    // 22
    {"芯片【%s】不允许继续下载，更换通道可以重新下载",
     "Chip [%s] cannot be downloaded again, change channel to download again"},       // 23
    {"已下载,请勿重复下载", "Already downloaded, please do not download again"},      // 24
    {"暂不支持该文件格式", "This file format is not supported"},                      // 25
    {"打开选择的bin文件失败!", "Failed to open the selected bin file!"},              // 26
    {"打开hex失败!", "Failed to open hex file!"},                                     // 27
    {"创建bin失败!", "Failed to create bin file!"},                                   // 28
    {"创建文件格式错误失败!", "Failed to create file due to format error!"},          // 29
    {"文件需要下载的内容为0!", "The file content to be downloaded is empty!"},        // 30
    {"读文件打开失败", "Failed to open file for reading"},                            // 31
    {"写文件打开失败", "Failed to open file for writing"},                            // 32
    {"计算文件crc16时打开文件失败", "Failed to open file when calculating crc16"},    // 33
    {"step%d CRC检验:失败", "step%d CRC check: failed"},                              // 34
    {":下位机CRC校验失败", ": Device CRC verification failed"},                       // 35
    {":长度错误", ": Length error"},                                                  // 36
    {":校验错误", ": Verification error"},                                            // 37
    {":起始地址错误", ": Start address error"},                                       // 38
    {":未知错误", ": Unknown error"},                                                 // 39
    {"打开串口[%d],开始握手", "Open COM port [%d], start handshake"},                 // 40
    {"打开串口[%d]失败", "Failed to open COM port [%d]"},                             // 41
    {"串口[%d]还未消失,继续检测", "COM port [%d] still exists, continue detecting"},  // 42
}};

}  // namespace qv

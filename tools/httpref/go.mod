module vorn-monitor/tools/httpref

go 1.24

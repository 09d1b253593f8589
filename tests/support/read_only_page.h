// A page of memory that may be read but not written, for fault tests.
#pragma once

void *ReadOnlyPage();
void FreeReadOnlyPage(void *page);
// Makes the page readable and writable.
void MakePageWritable(void *page);

// Resource identifiers of the updater's own windows, shared by the resource scripts and the
// code. Plain #defines only: the resource compiler reads this file too. The patch library
// resource, which the release tool looks for as well, has its ids in
// src/interface/library_resource.h.
#pragma once

// Application icon group.
#define kAppIconId 101

// Status dialog template (named resource) and its items.
#define kStatusDialogTemplate "STATUSBOX"
#define kStatusHeadingItem 1013
#define kStatusSecondHeadingItem 1014
#define kStatusLineItem 1015
#define kStatusProgressItem 1016
#define kStatusCancelItem 2

// Insert-disc prompt template and its items.
#define kInsertDiscTemplate 101
#define kInsertDiscTextItem 1001
#define kInsertDiscOkItem 1002
#define kInsertDiscCancelItem 1003

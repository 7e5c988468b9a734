-- Send history of Duelark reminders (SQL Server 2008 or later). Run once in the history database, as its owner.
-- The program inserts SendDate, PName, CardNo, Email and F200 and searches by SendDate range and LIKE on
-- F200/PName/CardNo; every other column needs a default.
IF OBJECT_ID(N'dbo.tb_SendHistory', N'U') IS NULL
BEGIN
    CREATE TABLE dbo.tb_SendHistory (
        ID       bigint IDENTITY(1, 1) NOT NULL CONSTRAINT PK_tb_SendHistory PRIMARY KEY,
        SendDate datetime       NOT NULL,
        PName    nvarchar(200)  NULL,
        CardNo   nvarchar(100)  NULL,
        Email    nvarchar(1000) NULL, -- the test command may put several addresses here
        F200     nvarchar(max)  NULL  -- all of a reader's loan lines as HTML
    );
    CREATE INDEX IX_tb_SendHistory_SendDate ON dbo.tb_SendHistory (SendDate);
END
GO
-- Records that waited for the database are moved in only when the same record is not there yet: this index makes
-- that check one seek. Safe to run on an existing table.
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_tb_SendHistory_SendDate_CardNo'
               AND object_id = OBJECT_ID(N'dbo.tb_SendHistory'))
    CREATE INDEX IX_tb_SendHistory_SendDate_CardNo ON dbo.tb_SendHistory (SendDate, CardNo);
GO

function bytes = orvanel_read_bytes(file)
% The contents of FILE as a uint8 column.
  fid = fopen(file, 'rb');
  if fid < 0
    error('orvanel_test:read', 'cannot open %s', file);
  end
  bytes = fread(fid, Inf, 'uint8=>uint8');
  fclose(fid);
end

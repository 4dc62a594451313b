function test_mex_side_file()
% What Orvanel(img, 'SpecularFree', P) does with what P already is. A name
% the caller gives is the caller's: a plain file is replaced whole, a link
% is written through (the file it leads to gets the bytes, the link
% stays), a device or FIFO is written into and never replaced by a plain
% file, and a FIFO nobody reads does not hold the call up. What cannot be
% written gives the warning Orvanel:sideFileNotWritten; the result is the
% library's bit for bit in every case. The default specular_free.ppm keeps
% its own rule: whatever has taken the name is replaced, silently.
%
% The devices are private nodes made with mknod in the scratch folder
% (twins of /dev/null and /dev/full; root only, skipped with a note
% otherwise), never the machine's own.
  addpath(orvanel_env('MEX_DIR'));
  [scratch, cleanup] = orvanel_scratch();
  img = orvanel_highlight_image(13, 17, 2);
  expected = orvanel_library_result(img);
  evalc('Orvanel(img);');
  ppm = orvanel_read_bytes('specular_free.ppm');
  delete('specular_free.ppm');
  failures = {};

  % A plain file of that name is replaced.
  write_bytes('plain.ppm', uint8('old'));
  [failures, warned] = call(failures, 'a plain file', img, expected, 'plain.ppm');
  failures = orvanel_expect(failures, isempty(warned), 'a plain file: warned "%s"', warned);
  failures = orvanel_expect(failures, isequal(orvanel_read_bytes('plain.ppm'), ppm), 'a plain file: not replaced');

  % A link is written through; so is a link to a name not there yet.
  write_bytes('theirs.ppm', uint8('old'));
  system('ln -s theirs.ppm link.ppm; ln -s created.ppm dangling.ppm');
  for name = {'link.ppm', 'dangling.ppm'}
    [failures, warned] = call(failures, name{1}, img, expected, name{1});
    failures = orvanel_expect(failures, isempty(warned), '%s: warned "%s"', name{1}, warned);
    failures = orvanel_expect(failures, kind(name{1}) == 'l', '%s: the link is gone', name{1});
  end
  failures = orvanel_expect(failures, isequal(orvanel_read_bytes('theirs.ppm'), ppm), ...
                            'a link: the file it leads to did not get the image');
  failures = orvanel_expect(failures, isequal(orvanel_read_bytes('created.ppm'), ppm), ...
                            'a link to a new name: that name did not get the image');

  % A FIFO nobody reads: not written, not waited on, still a FIFO.
  system('mkfifo unread.ppm');
  tic;
  [failures, warned] = call(failures, 'a FIFO nobody reads', img, expected, 'unread.ppm');
  failures = orvanel_expect(failures, toc < 60, 'a FIFO nobody reads: the call waited %g s', toc);
  failures = expect_warning(failures, 'a FIFO nobody reads', warned, 'no one is reading');
  failures = orvanel_expect(failures, kind('unread.ppm') == 'p', 'a FIFO nobody reads: replaced by a %s', ...
                            kind('unread.ppm'));

  % A FIFO with a reader (this session, which holds it open for reading
  % and writing, so that opening it never blocks): the bytes arrive.
  system('mkfifo read.ppm');
  fid = fopen('read.ppm', 'r+');
  [failures, warned] = call(failures, 'a FIFO with a reader', img, expected, 'read.ppm');
  failures = orvanel_expect(failures, isempty(warned), 'a FIFO with a reader: warned "%s"', warned);
  got = fread(fid, numel(ppm), 'uint8=>uint8');
  fclose(fid);
  failures = orvanel_expect(failures, isequal(got(:), ppm(:)), 'a FIFO with a reader: it got %d other bytes', ...
                            numel(got));
  failures = orvanel_expect(failures, kind('read.ppm') == 'p', 'a FIFO with a reader: replaced');

  % A name in a folder that is not there.
  [failures, warned] = call(failures, 'no such folder', img, expected, 'nowhere/sf.ppm');
  failures = expect_warning(failures, 'no such folder', warned, 'cannot create a file in nowhere');

  % The longest names a file system takes: the temporary name must fit too.
  long = [repmat('n', 1, 251) '.ppm'];
  [failures, warned] = call(failures, 'a 255-byte name', img, expected, long);
  failures = orvanel_expect(failures, isempty(warned), 'a 255-byte name: warned "%s"', warned);
  failures = orvanel_expect(failures, isequal(orvanel_read_bytes(long), ppm), 'a 255-byte name: not written');
  delete(long);

  % Devices: private twins of /dev/null and /dev/full.
  [~, uid] = system('id -u');
  if str2double(uid) ~= 0
    printf('not root: no private device nodes can be made, the device cases are skipped\n');
  elseif system('mknod null.ppm c 1 3 && mknod full.ppm c 1 7') ~= 0
    failures{end + 1} = 'as root, mknod failed in the scratch folder';
  else
    [failures, warned] = call(failures, 'a /dev/null twin', img, expected, 'null.ppm');
    failures = orvanel_expect(failures, isempty(warned), 'a /dev/null twin: warned "%s"', warned);
    failures = orvanel_expect(failures, kind('null.ppm') == 'c', 'a /dev/null twin: replaced by a %s', ...
                              kind('null.ppm'));
    [failures, warned] = call(failures, 'a /dev/full twin', img, expected, fullfile(scratch, 'full.ppm'));
    failures = expect_warning(failures, 'a /dev/full twin', warned, 'No space left on device');
    failures = orvanel_expect(failures, kind('full.ppm') == 'c', 'a /dev/full twin: replaced by a %s', ...
                              kind('full.ppm'));
  end

  % The default name, taken by a link: the link is replaced, what it led
  % to is left alone, and nothing is said.
  write_bytes('precious', uint8('precious'));
  system('ln -s precious specular_free.ppm');
  lastwarn('');
  evalc('diffuse = Orvanel(img);');
  failures = orvanel_expect(failures, isempty(lastwarn()), 'the default name: warned "%s"', lastwarn());
  failures = orvanel_expect(failures, kind('specular_free.ppm') == '-', 'the default name: still a link');
  failures = orvanel_expect(failures, isequal(orvanel_read_bytes('precious'), uint8('precious')'), ...
                            'the default name: the file the link led to was changed');
  failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(expected)), ...
                            'the default name: the result differs from the library''s');

  listing = dir(scratch);
  left = regexp(strjoin({listing.name}, ' '), '\.orvanel-', 'once');
  failures = orvanel_expect(failures, isempty(left), 'temporary files were left: %s', strjoin({listing.name}, ', '));
  orvanel_report(failures);
end

% One call with the name; the warning it gave ('' for none, else
% 'identifier: message'); the result must be the library's.
function [failures, warned] = call(failures, what, img, expected, name)
  lastwarn('');
  diffuse = [];
  try
    evalc('diffuse = Orvanel(img, ''SpecularFree'', name);');
  catch err
    failures{end + 1} = sprintf('%s: raised %s: %s', what, err.identifier, err.message);
  end
  [text, id] = lastwarn();
  warned = '';
  if ~isempty(text)
    warned = [id ': ' text];
  end
  failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(expected)), ...
                            '%s: the result differs from the library''s', what);
end

function failures = expect_warning(failures, what, warned, reason)
  failures = orvanel_expect(failures, strncmp(warned, 'Orvanel:sideFileNotWritten: ', 28), ...
                            '%s: warned "%s" instead of Orvanel:sideFileNotWritten', what, warned);
  failures = orvanel_expect(failures, ~isempty(strfind(warned, reason)), ...
                            '%s: the warning "%s" does not say "%s"', what, warned, reason);
end

% The first letter of ls -ld: '-' a file, 'l' a link, 'p' a FIFO, 'c' a
% character device, 'd' a folder, '?' nothing.
function k = kind(name)
  [status, out] = system(sprintf('ls -ld -- "%s" 2>/dev/null', name));
  k = '?';
  if status == 0 && ~isempty(out)
    k = out(1);
  end
end

function write_bytes(name, bytes)
  fid = fopen(name, 'wb');
  fwrite(fid, bytes);
  fclose(fid);
end
